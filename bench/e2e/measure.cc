/*
 * Reads process and machine figures from /proc, ss and getloadavg, and turns samples into text for
 * the benchmark tables. The per-process readers open /proc afresh on every call and return running
 * totals, so a caller takes one reading before and one after an interval and subtracts. A figure
 * that can't be had comes back as an empty optional, not as zero. Nothing is kept between calls.
 */
#include "measure.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <iostream>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <thread>

namespace vantle::bench {
namespace {

// Reads to end of file instead of asking for a size, since /proc files report none. A file that
// can't be opened gives an empty string, which the parsers below take as no data.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Fields of /proc/<pid>/stat after the command name, which may itself hold
// spaces and parentheses: field 3 (state) is element 0.
std::vector<std::string> statFields(pid_t pid) {
  auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The last parenthesis ends the command name, even for a name such as "a) b". From here stat's
  // field N is element N - 3. An unreadable file has no parenthesis and yields an empty vector.
  auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream in(text.substr(close + 1));
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

}  // namespace

// Takes the samples by value, so sorting leaves the caller's order alone. With no samples the
// figures stay 0, and count tells that apart from real zeros.
Summary summarize(std::vector<double> samples) {
  Summary s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.min = samples.front();
  s.max = samples.back();
  std::size_t n = samples.size();
  // An even count has two middle samples: for n = 4, elements 1 and 2 are averaged.
  s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(n);
  // Nearest rank, counted from 1: n = 10 gives rank 9, element 8; n = 5 gives ceil(4.5) = 5,
  // element 4, which is the maximum.
  auto rank = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(n)));
  s.p90 = samples[std::min(n - 1, rank == 0 ? 0 : rank - 1)];
  return s;
}

std::string describe(const Summary& s, const char* unit) {
  if (s.count == 0) return "no samples";
  return "median " + fixed(s.median) + " " + unit + " (min " + fixed(s.min) + ", max " + fixed(s.max) +
         ", n=" + std::to_string(s.count) + ")";
}

std::optional<double> processCpuSeconds(pid_t pid) {
  auto fields = statFields(pid);
  // utime and stime are fields 14 and 15.
  if (fields.size() < 13) return std::nullopt;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  // The kernel counts in clock ticks: at 100 ticks a second, 150 + 50 ticks make 2.0 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<double> processRunSeconds(pid_t pid) {
  // The whole process: every thread's own schedstat.
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return std::nullopt;
  double total = 0;
  bool any = false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream in(readFile(dir + "/" + entry->d_name + "/schedstat"));
    double ns = 0;
    // The first number in schedstat is the nanoseconds spent on the CPU. A thread that ended after
    // it was listed reads as empty text and is skipped.
    if (in >> ns) {
      total += ns / 1e9;
      any = true;
    }
  }
  closedir(tasks);
  if (!any) return std::nullopt;
  return total;
}

namespace {

std::optional<long long> ioField(pid_t pid, const std::string& name) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/io"));
  std::string key;
  long long value = 0;
  // Each line is a name with its colon and a number, so the name asked for must include the colon.
  while (in >> key >> value) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<long long> processWrittenBytes(pid_t pid) { return ioField(pid, "wchar:"); }

std::optional<long long> tcpBytesReceived(int port) {
  // The filter is a single argument; no shell is involved, so its parentheses need no quoting.
  auto out = runCapture({"ss", "-tinH", "state", "established", "( sport = :" + std::to_string(port) + " )"},
                        std::chrono::seconds(10));
  if (!out) return std::nullopt;
  long long total = 0;
  const std::string key = "bytes_received:";
  // No matching connection leaves the total at 0, which differs from the empty result when ss
  // fails.
  for (auto at = out->find(key); at != std::string::npos; at = out->find(key, at + 1)) {
    total += std::strtoll(out->c_str() + at + key.size(), nullptr, 10);
  }
  return total;
}

std::optional<long long> processWakeups(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(dir.c_str());
  if (!tasks) return std::nullopt;
  long long total = 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream in(readFile(dir + "/" + entry->d_name + "/status"));
    std::string line;
    while (std::getline(in, line)) {
      // Matching only at the start of the line keeps out "nonvoluntary_ctxt_switches:". The 24 is
      // the length of the matched name with its colon.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::strtoll(line.c_str() + 24, nullptr, 10);
    }
  }
  closedir(tasks);
  return total;
}

std::vector<pid_t> processTree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  DIR* proc = opendir("/proc");
  if (!proc) return {root};
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries that aren't wholly a number, such as "self" or "meminfo".
    if (*end != '\0' || pid <= 0) continue;
    auto fields = statFields(static_cast<pid_t>(pid));
    if (fields.size() < 2) continue;
    // Element 1 is stat's field 4, the parent's pid.
    children[static_cast<pid_t>(std::stol(fields[1]))].push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  std::vector<pid_t> tree{root};
  // Breadth first: the vector grows while it is walked, hence an index, which survives
  // reallocation where an iterator would not. The root comes first.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

std::string tableRow(const std::vector<std::string>& cells, const std::vector<int>& widths) {
  std::string line = "|";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::string cell = cells[i];
    // Cells beyond the given widths get no padding, and longer cells are never cut: "ab" at width
    // 4 gives "| ab   |".
    int width = i < widths.size() ? widths[i] : 0;
    if (static_cast<int>(cell.size()) < width) cell.append(static_cast<std::size_t>(width) - cell.size(), ' ');
    line += " " + cell + " |";
  }
  return line;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::optional<std::string> runCapture(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  int out[2];
  // Close-on-exec drops both pipe ends in the started program; the copy dup2 makes on standard
  // output lacks the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the non-zero status makes the parent return nothing.
    _exit(127);
  }
  ::close(out[1]);
  std::string output;
  auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    // Worked out anew each round, so interrupted or repeated waits can't stretch the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of file, which can arrive only because the parent has closed its own write end.
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  // Waits after a kill too, so no zombie is left behind.
  waitpid(pid, &status, 0);
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

std::string machineLine() {
  std::string model = "unknown CPU";
  std::istringstream cpuinfo(readFile("/proc/cpuinfo"));
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      // Skips the colon and the space after it. The first entry is enough, as the loop stops
      // there.
      if (colon != std::string::npos) model = line.substr(colon + 2);
      break;
    }
  }
  std::string text = std::to_string(std::thread::hardware_concurrency()) + " x " + model;
  // The machine is shared: a figure means little without how busy it was.
  if (auto load = loadAverage()) text += "; load average " + fixed(*load);
  return text;
}

std::optional<double> loadAverage() {
  double load[1];
  if (::getloadavg(load, 1) != 1) return std::nullopt;
  return load[0];
}

// Takes i by reference, so the caller's loop goes on after the number.
int countArgument(int argc, char** argv, int& i) {
  const std::string flag = argv[i];
  if (i + 1 >= argc) {
    std::cerr << flag << " needs a number\n";
    std::exit(2);
  }
  char* end = nullptr;
  long v = std::strtol(argv[++i], &end, 10);
  // Trailing characters ("5x") stop the parse early, an empty argument parses as 0, and an
  // overflowing one is clamped by strtol far above 1000; all are refused.
  if (*end != '\0' || v < 1 || v > 1000) {
    std::cerr << flag << ": not a number from 1 to 1000\n";
    std::exit(2);
  }
  return static_cast<int>(v);
}

}  // namespace vantle::bench
