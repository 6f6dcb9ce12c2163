#include "firefox/launch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "comms/comms.h"
#include "config/config.h"
#include "config/flags.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/shell.h"
#include "base/shutdown.h"
#include "firefox/archive.h"
#include "firefox/firefox.h"
#include "firefox/internal/control.h"
#include "firefox/marionette.h"
#include "firefox/profile.h"
#include "firefox/run_dir.h"
#include "firefox/service_window.h"
#include "firefox/version.h"

extern char** environ;

namespace vantle::firefox {
namespace {

// The first connection's preferences (below).
void expectFirstPreferences();
void onSessionAnswered(std::string_view error);
void sendFirstPreferences();
void whenSessionAnswered(std::function<void()> f);

// A longer line is logged cut short; the rest up to its line end is skipped.
constexpr std::size_t kMaxConsoleLine = 64 * 1024;

std::atomic<bool> alive{false};
std::atomic<pid_t> childPid{0};  // 0 until spawned
std::atomic<bool> spawned{false};  // set once with childPid
// Set once quitting has begun, so Firefox going away then is not news.
std::atomic<bool> quitting{false};

std::mutex writerMutex;
std::function<void(int, int, std::string_view)> screenWriter;  // under writerMutex
std::optional<Error> cutShort;                                   // under writerMutex

Error cutShortExit() {
  std::lock_guard lock(writerMutex);
  return cutShort ? *cutShort : normalExit();
}

void writeLine(int x, int y, std::string_view text) {
  std::function<void(int, int, std::string_view)> writer;
  {
    std::lock_guard lock(writerMutex);
    writer = screenWriter;
  }
  if (writer) {
    writer(x, y, text);
  } else {
    log::info(text);
  }
}

// Looks `name` up on PATH; "" when no executable of that name is there.
std::string searchPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

void logConsoleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  log::info("FF-CONSOLE", {{"stdout", line}});
}

// Logs Firefox's output line by line until it ends, then makes sure the
// process is gone and reaped.
void followFirefox(pid_t pid, int out, int standDown) {
  std::string line;
  bool skipping = false;  // inside an over-long line, after its logged part
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!skipping) {
        line.append(piece.substr(0, kMaxConsoleLine - std::min(line.size(), kMaxConsoleLine)));
        if (line.size() >= kMaxConsoleLine && nl == std::string_view::npos) {
          logConsoleLine(line);
          log::warn("Firefox output line longer than 64 KiB; the rest of it is not logged");
          line.clear();
          skipping = true;
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) logConsoleLine(line);
      line.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() && !skipping) logConsoleLine(line);
  ::close(out);

  // The whole group: content processes that outlived the main one go too.
  // The main process is not reaped yet, so its pid, which names the group,
  // cannot have been taken by another process.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // The watchdog now only waits for our exit to remove the run directory;
  // its pipe stays open until then, and it is reaped by whoever outlives us.
  if (standDown >= 0) (void)!::write(standDown, "x", 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  alive = false;
  if (quitting) return;
  std::string how = WIFEXITED(status)    ? "exit status " + std::to_string(WEXITSTATUS(status))
                    : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                          : "unknown status";
  log::warn("Firefox has exited", {{"status", how}});
  // The bridge hands interfacer notices to the status line even when the
  // extension is gone with its browser.
  comms::sendMessageToWebExtension("/status,Firefox has exited (" + how + "). Restart Vantle to keep browsing.");
}

// `forked` is set once Firefox has been started (or its start has failed).
void startHeadlessFirefox(const std::string& path, const std::shared_ptr<std::promise<void>>& forked) {
  log::info("Starting Firefox in headless mode");
  const ChosenProfile& profile = claimProfile();
  // A Firefox that a killed Vantle of this profile left behind would hold
  // the profile; it is ended instead of blocking this start. Only a Firefox
  // whose Vantle is gone: we hold the profile's lock, so no live Vantle
  // runs on it.
  endFirefoxLeftByDeadVantle(profile.name == kOwnProfile ? std::vector<std::string>{"--profile", profile.directory}
                                                         : std::vector<std::string>{"-P", profile.name});
  if (profile.name == kOwnProfile) {
    log::info("Using default profile", {{"path", profile.directory}, {"copy", profile.copy}});
  } else {
    log::info("Using Firefox profile", {{"profile", profile.name}});
  }
  spawnFirefox(path, firefoxArguments(config::getBool("firefox.with-gui"), profile.name, profile.directory));
  forked->set_value();
}

// The port Marionette listens on. An own profile has Firefox pick one and
// name it in the profile's port file (read twice alike, so a file caught
// half-written is not taken); a user's profile keeps its own setting, by
// default 2828. Ends the program when Firefox ends first or at `deadline`.
std::uint16_t marionettePort(const ChosenProfile& profile, std::chrono::steady_clock::time_point deadline) {
  if (profile.name != kOwnProfile) return kMarionettePort;
  std::optional<std::uint16_t> last;
  for (;;) {
    auto port = readMarionettePort(profile.directory);
    if (port && port == last) return *port;
    last = port;
    if (spawned && !alive) {
      Shutdown(Error::plain("Firefox ended before its Marionette server started (run with --debug and see "
                            "debug.log for its output)"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Shutdown(Error::withStack("Failed to connect to Firefox's Marionette within 30 seconds"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The HTTP service's windows are read, never seen (serviceWindowScript).
// The script is refused ("no such window") while Firefox has no window to
// run it in, like the first preferences, and goes again once the session is
// answered; the windows opened before it are quieted then.
void quietServiceWindows(bool again) {
  runChromeScript(serviceWindowScript(), [again](std::string_view error) {
    if (error.empty()) {
      log::info("The service windows' own furniture is hidden");
    } else if (error == kNoSuchWindow && !again) {
      whenSessionAnswered([] { quietServiceWindows(true); });
    } else {
      log::warn("The service windows' own furniture could not be hidden", {{"error", error}});
    }
  });
}

void setupFirefox() {
  auto start = std::chrono::steady_clock::now();
  claimInstance();
  const ChosenProfile& profile = claimProfile();
  unsigned short bridgePort = comms::listenForExtension();
  launchFirefox();
  if (auto limit = config::timeLimitSeconds(); limit > 0) beginTimeLimit(limit);
  watchSignals();
  // This run's own copy: it names this run's bridge port. Made while
  // Firefox starts.
  std::string archive = addStoredEntry(embeddedArchive(), kBridgeFile, bridgeFileText(bridgePort));
  if (archive.empty()) Shutdown(Error::plain("The extension archive built into Vantle cannot be extended"));
  std::uint16_t port = marionettePort(profile, start + kMarionetteConnectLimit);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kMarionetteConnectLimit -
                                                                    (std::chrono::steady_clock::now() - start));
  expectFirstPreferences();
  firefoxMarionette(port, std::max(left, std::chrono::milliseconds(1)), onSessionAnswered);
  installWebextension(archive, runDirectory() + "vantle-webext-addon.xpi");
  // The windows are quieted ahead of the preferences: when those are set
  // again after the session, a preference the browser's own sheets follow
  // reaches every pool window open by then, and their toolbar colouring
  // would each flush the window's styles for it.
  if (httpServerModeActive() && !config::getBool("firefox.with-gui")) quietServiceWindows(false);
  sendFirstPreferences();
}

}  // namespace

std::vector<std::string> firefoxArguments(bool withGui, std::string_view profile, std::string_view profilePath) {
  std::vector<std::string> args{"--marionette", "-remote-allow-system-access"};
  if (!withGui) args.emplace_back("--headless");
  if (profile == kOwnProfile) {
    args.emplace_back("--profile");
    args.emplace_back(profilePath);
  } else {
    args.emplace_back("-P");
    args.emplace_back(profile);
  }
  return args;
}

namespace {

std::string readWhole(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool isLiveVantle(pid_t pid) {
  if (pid <= 1 || ::kill(pid, 0) != 0) return false;
  std::string comm = readWhole("/proc/" + std::to_string(pid) + "/comm");
  return comm.rfind("vantle", 0) == 0;
}

// Firefox processes that a Vantle now gone started with this profile.
std::vector<pid_t> firefoxLeftByDeadVantle(const std::vector<std::string>& profileArgs) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 1 || *end != '\0' || pid == ::getpid()) continue;
    std::string dir = std::string("/proc/") + entry->d_name;
    auto argv = splitNul(readWhole(dir + "/cmdline"));
    if (std::find(argv.begin(), argv.end(), "--marionette") == argv.end()) continue;
    if (std::search(argv.begin(), argv.end(), profileArgs.begin(), profileArgs.end()) == argv.end()) continue;
    for (const std::string& var : splitNul(readWhole(dir + "/environ"))) {
      if (var.rfind(kParentVariable, 0) != 0 || var.size() <= kParentVariable.size() ||
          var[kParentVariable.size()] != '=') {
        continue;
      }
      pid_t parent = static_cast<pid_t>(std::strtol(var.c_str() + kParentVariable.size() + 1, nullptr, 10));
      if (!isLiveVantle(parent)) found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

void endFirefoxLeftByDeadVantle(const std::vector<std::string>& profileArgs) {
  auto left = firefoxLeftByDeadVantle(profileArgs);
  if (left.empty()) return;
  for (pid_t pid : left) {
    log::warn("Ending a Firefox left running by a Vantle that is gone", {{"pid", pid}});
    // Its group holds its content processes; the group is its own only when
    // it leads it.
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!firefoxLeftByDeadVantle(profileArgs).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string ensureFirefoxBinary(std::string path) {
  if (path == "firefox") {
    // Debian ships its Firefox as "firefox-esr"; look for that name too.
    std::string found = searchPath("firefox");
    if (found.empty()) found = searchPath("firefox-esr");
    if (found.empty()) {
      Shutdown(Error::withStack("Firefox is not installed: neither firefox nor firefox-esr is on the search path. "
                                "Install it (on Debian: apt install firefox-esr), or set firefox.path in " +
                                config::configFilePath() + "."));
    }
    path = found;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      Shutdown(Error::withStack("Firefox binary not found: " + path + ". Install Firefox, or correct firefox.path in " +
                                config::configFilePath() + "."));
    }
    Shutdown(Error::plain("stat " + path + ": " + std::strerror(errno)));
  }
  log::info("Using Firefox", {{"path", path}});
  return path;
}

void ensureFirefoxVersion(const std::string& path) {
  std::string version = versionFromOutput(Shell(path + " --version"));
  if (firefoxVersionTooOld(version)) {
    Shutdown(Error::withStack("Installed Firefox version " + version + " is too old. " +
                              "Firefox 57 or newer is needed. Install a newer one (on Debian: apt install "
                              "firefox-esr), or point firefox.path in " + config::configFilePath() + " at one."));
  }
}

namespace {

// A forked child starts with our handlers and mask; what it runs must get
// the defaults. Safe between fork and exec.
void resetSignalsForChild() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// After fork, in the child of a threaded program: only calls that are safe
// there until exec. Reports errno on `report` when exec fails.
[[noreturn]] void execFirefoxChild(pid_t parent, int out, int report, const char* path, char* const* argv,
                                   char* const* envp) {
  // Ends with the thread that forked it, which lives as long as Firefox
  // does: a SIGKILLed Vantle takes its Firefox along.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before prctl
  // A process group of its own: a Ctrl+C at the terminal reaches only the
  // program, which quits Firefox in order; and the watchdog ends the group,
  // content processes included.
  ::setpgid(0, 0);
  int in = ::open("/dev/null", O_RDONLY);
  int err = ::open("/dev/null", O_WRONLY);
  if (in < 0 || err < 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // Nothing else of ours may outlive us in Firefox: a listening socket held
  // by the child would keep the port taken after the program has ended.
  // The report pipe closes on exec by itself.
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
  resetSignalsForChild();
  ::execve(path, argv, envp);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// A small process outside our process group and session that waits on a
// pipe from us: when we die by any means the pipe closes and it ends
// Firefox's whole process group, then removes `runDir` (when not null) once
// the group is gone, so a profile copy never outlives us. A byte on the pipe
// says Firefox has ended first: its group is not ours to kill any more, and
// the run directory goes when the pipe closes. Returns the write end, or -1
// when it could not be started (then only the parent-death signal guards
// against orphans, and Shutdown against a left run directory).
int startWatchdog(pid_t group, const char* runDir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::setsid();
    ::dup2(fds[0], STDIN_FILENO);
    ::close_range(STDIN_FILENO + 1, ~0u, 0);
    resetSignalsForChild();
    char c;
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      ::kill(-group, SIGKILL);
      // Up to 10 s for the killed processes to be reaped by whoever adopts
      // them; what one still writes would land in the copy after removal.
      for (int i = 0; i < 500 && ::kill(-group, 0) == 0; ++i) {
        timespec pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
      }
    } else {
      do {
        n = ::read(STDIN_FILENO, &c, 1);
      } while (n > 0 || (n < 0 && errno == EINTR));
    }
    if (runDir != nullptr) removeTree(runDir);
    ::_exit(0);
  }
  ::close(fds[0]);
  return fds[1];
}

}  // namespace

pid_t spawnFirefox(const std::string& path, const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) Shutdown(Error::plain(std::string("pipe: ") + std::strerror(errno)));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) Shutdown(Error::plain(std::string("pipe: ") + std::strerror(errno)));

  // Everything the child needs is made before fork.
  auto argv = std::make_shared<std::vector<char*>>();
  auto strings = std::make_shared<std::vector<std::string>>(args);
  strings->insert(strings->begin(), path);
  for (auto& a : *strings) argv->push_back(a.data());
  argv->push_back(nullptr);
  // Our environment, and who started it: a later Vantle can tell a Firefox
  // whose Vantle is gone from one whose Vantle still runs.
  auto env = std::make_shared<std::vector<std::string>>();
  for (char** e = environ; *e; ++e) {
    std::string_view var(*e);
    if (var.rfind(kParentVariable, 0) == 0 && var.size() > kParentVariable.size() && var[kParentVariable.size()] == '=') {
      continue;
    }
    env->emplace_back(var);
  }
  env->push_back(std::string(kParentVariable) + "=" + std::to_string(::getpid()));
  auto envp = std::make_shared<std::vector<char*>>();
  for (auto& v : *env) envp->push_back(v.data());
  envp->push_back(nullptr);

  // The fork happens on the thread that then follows Firefox until it ends,
  // because the parent-death signal fires when the forking thread ends.
  auto started = std::make_shared<std::promise<std::pair<pid_t, int>>>();
  auto result = started->get_future();
  // Made before the fork, like everything the watchdog uses.
  auto runDir = std::make_shared<std::string>(haveRunDirectory() ? runDirectory() : "");
  std::thread([started, argv, strings, env, envp, runDir, out = pipeFds[0], in = pipeFds[1], rep = report] {
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) execFirefoxChild(parent, in, rep[1], (*argv)[0], argv->data(), envp->data());
    int forkErrno = pid < 0 ? errno : 0;
    ::close(in);
    ::close(rep[1]);
    int execErrno = 0;
    if (pid > 0) {
      ssize_t n;
      do {
        n = ::read(rep[0], &execErrno, sizeof execErrno);
      } while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(sizeof execErrno)) execErrno = 0;
      if (execErrno != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    }
    ::close(rep[0]);
    int error = forkErrno ? forkErrno : execErrno;
    if (error != 0) {
      ::close(out);
      started->set_value({-1, error});
      return;
    }
    int standDown = startWatchdog(pid, runDir->empty() ? nullptr : runDir->c_str());
    childPid = pid;
    alive = true;
    spawned = true;
    started->set_value({pid, 0});
    followFirefox(pid, out, standDown);
  }).detach();
  auto [pid, error] = result.get();
  if (pid < 0) Shutdown(Error::plain("fork/exec " + path + ": " + std::strerror(error)));
  return pid;
}

void watchSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A hang-up (the terminal window closed, the SSH session gone) quits
    // like SIGTERM; by default it would end the program at once and leave
    // its headless Firefox running, which blocks every later start.
    auto* signals = new boost::asio::signal_set(internal::controlContext(), SIGINT, SIGTERM, SIGHUP);
    signals->async_wait([](const boost::system::error_code& ec, int signal) {
      if (ec) return;
      log::info("Received signal", {{"signal", signal}});
      quitVantle(cutShortExit());
    });
  });
}

void beginTimeLimit(std::int64_t seconds) {
  std::thread([seconds] {
    if (seconds > 10) std::this_thread::sleep_for(std::chrono::seconds(seconds - 10));
    comms::sendMessageToWebExtension("/status,Vantle will close in 10 seconds...");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    quitVantle(cutShortExit());
  }).detach();
}

void setScreenWriter(std::function<void(int, int, std::string_view)> writer) {
  std::lock_guard lock(writerMutex);
  screenWriter = std::move(writer);
}

bool firefoxAlive() { return alive; }

namespace {

// A user's profile has its Firefox listen on the fixed Marionette port. When
// something holds that port already (a Firefox of another profile, another
// Vantle's), our Firefox could not listen there and we would drive that
// other browser instead: say so rather than connect.
void ensureFixedMarionettePortFree(const std::string& profile) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kMarionettePort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
  ::close(fd);
  if (taken) {
    Shutdown(Error::plain("Marionette's port 127.0.0.1:" + std::to_string(kMarionettePort) +
                          ", which the Firefox profile \"" + profile +
                          "\" listens on, is taken by another program (a Firefox started with --marionette, or a "
                          "Vantle on another profile of yours). Quit it, or leave firefox.profile at "
                          "\"vantle-default\"."));
  }
}

}  // namespace

void claimInstance() {
  if (config::getBool("firefox.use-existing")) return;
  static std::once_flag once;
  std::call_once(once, [] {
    // A profile held by another Vantle, or a configured bridge port that is
    // taken, stops the program before there is a screen or a browser.
    const ChosenProfile& profile = claimProfile();
    if (profile.name != kOwnProfile) ensureFixedMarionettePortFree(profile.name);
    comms::listenForExtension();
    runDirectory();  // before the spawn: the watchdog removes it
  });
}

void launchFirefox() {
  if (config::getBool("firefox.use-existing")) return;
  static std::once_flag once;
  std::call_once(once, [] {
    // The executable first: without it, nothing else is worth claiming.
    std::string path = ensureFirefoxBinary(config::getString("firefox.path"));
    claimInstance();
    auto forked = std::make_shared<std::promise<void>>();
    std::future<void> started = forked->get_future();
    std::thread([path, forked] { startHeadlessFirefox(path, forked); }).detach();
    // Asking the executable for its version costs a start of it (50 to 100
    // ms); it is asked once the browser has a head start, while it starts.
    // A version too old still ends the program, and Firefox with it. The
    // wait is bounded: the steps before the fork can take seconds when a
    // dead Vantle's Firefox has to be ended first.
    started.wait_for(std::chrono::seconds(1));
    ensureFirefoxVersion(path);
  });
}

void StartFirefox() {
  // Every extension connection sets the preferences again.
  comms::setPreferencesHook(setDefaultFirefoxPreferences);
  if (config::getBool("firefox.use-existing")) {
    // Nothing is launched or installed and no time limit is armed; the
    // signals are still watched, so an outside SIGTERM restores the
    // terminal on its way out.
    writeLine(0, 16, "Waiting for a user-initiated Firefox instance to connect...");
    watchSignals();
    expectFirstPreferences();
    firefoxMarionette(kMarionettePort, kMarionetteConnectLimit, onSessionAnswered);
    sendFirstPreferences();
    return;
  }
  // Before the waiting line: a SIGTERM from then on quits in order and
  // puts the terminal back, rather than killing the program in raw mode.
  watchSignals();
  writeLine(0, 16, "Waiting for Firefox to connect...");
  setupFirefox();
}

// The HTTP service renders pages of one site in parallel; in one content
// process (the browser's default per site) they wait for each other, and a
// process ended when its last page is left is started again for the next.
// Each request's navigations are work for the browser's one main thread,
// which requests at once queue on: no visit written to the history, no
// favicon fetched from the site (a request of its own), and no search-mode
// button in the address bars, which every navigation updates in every
// window. Nor the features a text reply has no use for that act on every
// page: picture-in-picture and translations each look at every location
// change, and the reader-view check reads every page after its first paint.
// No back-forward cache: a pooled tab is never sent back, and while the
// cache is on, every navigation of it (to a page, to its blank page) keeps
// the page it leaves and so builds the tab anew in the content process
// before the new document can start (about 15 ms after each response).
// No speculative connections: a navigation opens one to its target before
// the page's request exists, so before the extension's private-target guard
// can check it, and a refused page's host had a connection from us all the
// same (a page's <link rel=preconnect> is one too); it also cost every
// request's navigation call its set-up.
// The user's own `firefox.preferences` come after, so they win.
const std::vector<std::string> kHttpServicePreferences{
    "dom.ipc.processCount.webIsolated=4",
    "dom.ipc.keepProcessesAlive.webIsolated.perOrigin=4",
    "places.history.enabled=false",
    "browser.chrome.site_icons=false",
    "browser.urlbar.scotchBonnet.enableOverride=false",
    "media.videocontrols.picture-in-picture.enabled=false",
    "browser.translations.enable=false",
    "reader.parse-on-load.enabled=false",
    "browser.sessionhistory.max_total_viewers=0",
    "network.http.speculative-parallel-limit=0",
};

namespace {

// The fixed defaults and, in HTTP mode, the service's: they touch the
// browser's own pages and services (welcome and first-run pages, devtools,
// safe browsing, reader view) and how many content processes it keeps, not
// how a page loads.
std::vector<Preference> browserPreferences() {
  std::vector<Preference> prefs = defaultFirefoxPreferences();
  if (httpServerModeActive()) {
    for (auto& pref : configuredPreferences(kHttpServicePreferences)) prefs.push_back(std::move(pref));
  }
  return prefs;
}

// The user's own, after the others so they win. These can change how a page
// loads (a proxy, a user agent), so the start-up tabs wait for them.
std::vector<Preference> pagePreferences() {
  return configuredPreferences(config::getStringList("firefox.preferences"));
}

// The first connection's preferences go out right after the add-on's
// install, while the extension is installed and starts, instead of after it
// has connected: Firefox works through them meanwhile, and the first
// connection only waits for what is left of their answers before its
// start-up tabs. A script that reaches Firefox before its window is there
// is refused ("no such window") and sets nothing; those preferences are
// set again once the session is answered, which Marionette does only with
// the window ready. Waiting for the session before sending any would cost
// the first page more: its answer also waits for the first tab's blank page.
//
// A gate opens once: what waits for it runs as it opens (on the thread that
// opens it), what comes later runs at once.
class Gate {
 public:
  void open() {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mu_);
      open_ = true;
      waiting.swap(waiting_);
    }
    for (auto& f : waiting) f();
  }
  void whenOpen(std::function<void()> f) {
    if (!f) return;
    {
      std::lock_guard lock(mu_);
      if (!open_) {
        waiting_.push_back(std::move(f));
        return;
      }
    }
    f();
  }

 private:
  std::mutex mu_;
  bool open_ = false;
  std::vector<std::function<void()>> waiting_;
};

struct FirstPreferences {
  std::mutex mu;
  bool coming = false;   // they are sent at launch; under mu
  bool claimed = false;  // the first connection has taken them; under mu
  Gate inForce;          // the page preferences are answered, refused ones again
  Gate session;          // the session is answered
};

FirstPreferences& firstPreferences() {
  static auto* p = new FirstPreferences;  // never freed: used by detached threads
  return *p;
}

void expectFirstPreferences() {
  std::lock_guard lock(firstPreferences().mu);
  firstPreferences().coming = true;
}

void firstInForce() { firstPreferences().inForce.open(); }

void onSessionAnswered(std::string_view) { firstPreferences().session.open(); }

void whenSessionAnswered(std::function<void()> f) { firstPreferences().session.whenOpen(std::move(f)); }

// What goes again once the window is there: the refused browser
// preferences, then the refused page preferences and any page preference
// that one sent again would otherwise override (a configured value must end
// last).
std::vector<Preference> preferencesAgain(const std::vector<Preference>& refusedDefaults,
                                         const std::vector<Preference>& page,
                                         const std::vector<Preference>& refusedPage, bool& pageAgain) {
  std::vector<Preference> again = refusedDefaults;
  pageAgain = false;
  for (const auto& pref : page) {
    bool refused = std::find(refusedPage.begin(), refusedPage.end(), pref) != refusedPage.end();
    bool overridden = std::any_of(refusedDefaults.begin(), refusedDefaults.end(),
                                  [&](const Preference& d) { return d.name == pref.name; });
    if (refused || overridden) {
      again.push_back(pref);
      pageAgain = true;
    }
  }
  return again;
}

void sendFirstPreferences() {
  struct Launch {
    std::mutex mu;
    int listsLeft = 2;
    std::vector<Preference> page, refusedDefaults, refusedPage;
  };
  auto launch = std::make_shared<Launch>();
  launch->page = pagePreferences();
  auto bothAnswered = [launch] {
    bool pageAgain = false;
    auto again = preferencesAgain(launch->refusedDefaults, launch->page, launch->refusedPage, pageAgain);
    if (!pageAgain) firstInForce();
    if (again.empty()) return;
    log::info("Firefox's window was not ready for some preferences; they are set again once it is",
              {{"count", static_cast<std::int64_t>(again.size())}});
    whenSessionAnswered([again, pageAgain] {
      setPreferenceList(again, [pageAgain](std::vector<Preference>) {
        if (pageAgain) firstInForce();
      });
    });
  };
  auto oneList = [launch, bothAnswered](bool defaults) {
    return [launch, bothAnswered, defaults](std::vector<Preference> refused) {
      {
        std::lock_guard lock(launch->mu);
        (defaults ? launch->refusedDefaults : launch->refusedPage) = std::move(refused);
        if (--launch->listsLeft > 0) return;
      }
      bothAnswered();
    };
  };
  setPreferenceList(browserPreferences(), oneList(true));
  setPreferenceList(launch->page, oneList(false));
}

}  // namespace

void setDefaultFirefoxPreferences(std::function<void()> inForce) {
  auto& first = firstPreferences();
  bool claim = false;
  {
    std::lock_guard lock(first.mu);
    claim = first.coming && !first.claimed;
    if (claim) first.claimed = true;
  }
  if (claim) {
    first.inForce.whenOpen(std::move(inForce));
    return;
  }
  setPreferenceList(browserPreferences());
  setPreferenceList(pagePreferences(), [inForce = std::move(inForce)](std::vector<Preference>) {
    if (inForce) inForce();
  });
}

namespace {

// Waits up to `limit` for our Firefox child to be gone; true when it is.
bool waitForFirefoxExit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !alive;
}

}  // namespace

void setCutShortExit(Error end) {
  std::lock_guard lock(writerMutex);
  cutShort = std::move(end);
}

void quitVantle() { quitVantle(normalExit()); }

void quitVantle(const Error& end) {
  quitting = true;
  if (!config::getBool("firefox.use-existing")) {
    // A Firefox left running would keep writing to a profile that the next
    // Vantle takes, and to a copy that is about to be removed. The quit
    // request can be lost (a signal
    // before Marionette answered, a dead connection, or commands still queued
    // ahead of it when our end of the connection closes), so wait for our
    // child to go, and end it ourselves if it does not.
    bool asked = quitFirefox();
    if (childPid != 0 && (!asked || !waitForFirefoxExit(std::chrono::seconds(5))) && alive) {
      log::warn("Firefox did not quit when asked; terminating it", {{"pid", childPid.load()}});
      ::kill(childPid, SIGTERM);
      waitForFirefoxExit(std::chrono::seconds(3));
    }
  }
  Shutdown(end);
}

}  // namespace vantle::firefox
