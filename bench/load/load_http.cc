// A bounded load run of the HTTP text service: build/vantle
// --http-server-mode as a user starts it, many clients at once on loopback,
// and either a stand-in extension on the real WebSocket (the program is told
// to use an existing Firefox, whose Marionette port is a listener here) or
// the real headless Firefox on numbered fixture pages.
//
// It fails (exit status 1) when a request is lost, answered with another
// request's page or with wrong rate-limit headers, when the service's memory
// keeps growing from round to round, or when a reply for a finished request
// still finds a waiting entry. It prints its figures as Markdown.
//
//   tools/isolated.sh build/bench/load/bench_load_http                  # stand-in, 2000 x 32
//   tools/isolated.sh build/bench/load/bench_load_http --real-firefox   # 200 x 8
//
// The fixed ports 2828, 3334 and 4333 are used, hence tools/isolated.sh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/vantle_session.h"
#include "http_client.h"
#include "stand_in.h"

namespace {

using namespace std::chrono_literals;
using vantle::e2e::FixtureSite;
using vantle::e2e::TempDir;
using vantle::e2e::VantleSession;
using vantle::http::testing::HttpReply;
using vantle::http::testing::StandInExtension;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kServicePort = 4333;
constexpr unsigned short kWebSocketPort = 3334;

std::vector<std::string> faults;
// Only the first 50 faults are printed, but all are kept, so the total in the last line of the
// output stays right.
void fault(std::string what) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (faults.size() < 50) std::fprintf(stderr, "FAULT: %s\n", what.c_str());
  faults.push_back(std::move(what));
}

// Accepts the program's Marionette connection and reads what it sends.
class FakeMarionette {
 public:
  // The socket listens before the constructor returns. Declared ahead of the VantleSession, it is
  // therefore ready when the program looks for its Firefox.
  FakeMarionette() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(2828);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      std::fprintf(stderr, "cannot listen on 2828 (run under tools/isolated.sh): %s\n", std::strerror(errno));
      std::exit(2);
    }
    thread_ = std::thread([this] {
      std::vector<int> clients;
      while (!stop_) {
        // The list is rebuilt on each turn: index 0 is the listener and the clients follow from
        // index 1.
        std::vector<pollfd> fds{{fd_, POLLIN, 0}};
        for (int c : clients) fds.push_back({c, POLLIN, 0});
        // The 50 ms limit bounds how long the destructor waits for the thread to see stop_.
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        // A client accepted here has no entry in fds until the next turn, which is why the read
        // loop below runs over fds and not over clients.
        if (fds[0].revents & POLLIN) clients.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
        char sink[8192];
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents) [[maybe_unused]] auto n = ::read(fds[i].fd, sink, sizeof sink);
        }
      }
      for (int c : clients) ::close(c);
    });
  }
  // The thread is joined before the listener is closed; otherwise it could poll a descriptor that
  // is closed or already reused for something else.
  ~FakeMarionette() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Resident memory of the process as Linux reports it. The result is -1 when the file or the line
// is missing, as for a process that has ended.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The text after the six characters of the label is blanks, a number and a unit; stol skips
    // the blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Counts matching lines, not matches: a line that holds the needle twice adds one. The file is
// read from its start on every call.
std::size_t countInFile(const std::filesystem::path& path, const std::string& needle) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// Answers the stand-in's requests from worker threads after a random delay,
// so replies come back out of order; some requests also get a reply for an
// unknown ID first and a wrong second reply afterwards, which must both be
// dropped.
class ScrambledReplies {
 public:
  // The workers start at once but sleep on the empty queue, so ext_ may still be null here.
  // attach() has to be called before the first request can arrive.
  explicit ScrambledReplies(int workers) {
    for (int i = 0; i < workers; ++i) {
      threads_.emplace_back([this, i] { work(static_cast<unsigned>(i)); });
    }
  }
  ~ScrambledReplies() {
    {
      // stop_ is set under the lock so that a worker which has just tested the condition and is
      // about to sleep cannot miss the wake-up.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void attach(StandInExtension* ext) { ext_ = ext; }
  std::optional<std::string> operator()(const StandInExtension::Request& r) {
    {
      std::lock_guard lock(mu_);
      // Read once into n, so that a change to 0 between the test and the modulo cannot cause a
      // division by zero.
      int n = unanswered_;
      // seen_ advances only while n is above 0. With n = 5 the 5th, 10th and 15th requests are
      // left out, which makes 100 of 500.
      if (n > 0 && ++seen_ % n == 0) {
        unansweredUrls_.insert(r.url);
        unansweredIds_.push_back(r.id);
        return std::nullopt;
      }
      queue_.push_back(r);
      ids_.push_back(r.id);
    }
    cv_.notify_one();
    return std::nullopt;
  }
  // Holds the IDs of queued requests only; those left unanswered are kept apart in unansweredIds_.
  // A copy is returned because the callback may still be adding to the list.
  std::vector<std::string> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  // From now on every n-th request gets no reply at all (0: all do).
  void leaveUnanswered(int n) { unanswered_ = n; }
  bool wasUnanswered(const std::string& url) {
    std::lock_guard lock(mu_);
    return unansweredUrls_.count(url) != 0;
  }
  std::vector<std::string> unansweredIds() {
    std::lock_guard lock(mu_);
    return unansweredIds_;
  }

  // The body depends on nothing but the URL, so a check can rebuild the expected page from its
  // sample. A URL of 30 characters gets 3000 dots of padding, one of 31 gets none.
  static std::string body(const std::string& url) {
    // Some pages are long enough for the compression layer.
    std::size_t padding = url.size() % 3 == 0 ? 3000 : 0;
    return "page for " + url + std::string(padding, '.');
  }

 private:
  // Each worker has its own generator with a fixed seed (1 for worker 0, 7920 for worker 1), so
  // its sequence of delays is the same in every run, though which request meets which delay is
  // not.
  void work(unsigned seed) {
    std::mt19937 rng(seed * 7919 + 1);
    for (;;) {
      StandInExtension::Request r;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        // Tested before the queue is looked at, so requests still queued at the end are dropped.
        if (stop_) return;
        r = queue_.front();
        queue_.pop_front();
      }
      // The sleep, just under 15 ms at most, happens without the lock. Other workers can take and
      // answer later requests meanwhile, which is what mixes up the order.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
      // About one request in twenty gets the two extra replies.
      bool noisy = rng() % 20 == 0;
      if (noisy) ext_->reply("00000000-0000-0000-0000-" + std::to_string(rng()), StandInExtension::pageJSON("stray", 1, "1"));
      ext_->reply(r.id, StandInExtension::pageJSON(body(r.url), 7, "2"));
      // Sent after the right reply, when the entry should be gone. Its text differs from body(),
      // so a client that was given it would be counted as having a wrong page.
      if (noisy) ext_->reply(r.id, StandInExtension::pageJSON("second reply for " + r.url, 1, "1"));
    }
  }

  StandInExtension* ext_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<StandInExtension::Request> queue_;
  std::vector<std::string> ids_;
  // Atomic because leaveUnanswered() sets it without the lock; the other members shared with the
  // workers are guarded by mu_, except ext_, which is set before any request comes.
  std::atomic<int> unanswered_{0};
  long seen_ = 0;
  std::set<std::string> unansweredUrls_;
  std::vector<std::string> unansweredIds_;
  bool stop_ = false;
  // Declared last, so the queue, the lock and the flags exist before a worker starts.
  std::vector<std::thread> threads_;
};

struct Sample {
  int client = 0;
  std::string url;
  HttpReply reply;
  double ms = 0;
};

// lost counts statuses other than 200 and 504, wrongPage counts answers the round's own check
// rejects, and badHeaders counts missing or wrong rate-limit headers and breaks in the countdown.
// The percentiles are in milliseconds and cover every request, lost ones too.
struct RoundFigures {
  int requests = 0, clients = 0;
  double seconds = 0;
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
  int lost = 0, wrongPage = 0, badHeaders = 0;
};

// Takes the value at the nearest rank without interpolating, from a sorted copy. For 2000 values
// and p = 0.95 the index is 0.95 * 1999 + 0.5 = 1899.55, cut to 1899.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// `clients` threads share `requests`, one connection per request; each
// client has its own forwarded address unless `sharedAddress` is given.
std::vector<Sample> runClients(int requests, int clients, const std::function<std::string(int, int)>& target,
                               const std::string& sharedAddress, std::chrono::milliseconds timeout, double& seconds) {
  // Sized in advance, so each thread can write to its own slots without a lock and no reference is
  // invalidated by growth.
  std::vector<Sample> samples(static_cast<std::size_t>(requests));
  std::atomic<int> next{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      // An address of its own gives each client a separate rate-limit count, which
      // checkRateHeaders relies on when it groups by client. The client number is one octet, so it
      // must stay below 256.
      std::string address = sharedAddress.empty() ? "10.77." + std::to_string(c) + ".1" : sharedAddress;
      // The atomic increment hands each index to one client. A fast client therefore takes more
      // requests than a slow one, and each stops at its first index past the end.
      for (int i; (i = next++) < requests;) {
        Sample& s = samples[static_cast<std::size_t>(i)];
        s.client = c;
        s.url = target(c, i);
        auto t0 = Clock::now();
        // Odd requests ask for gzip and even ones for plain text, so both ways through the
        // compression layer are exercised in one round.
        s.reply = vantle::http::testing::httpGet(
            kServicePort, "/" + s.url,
            {{"X-Forwarded-For", address}, {"X-Vantle-Raw-Mode", "PLAIN"}, {"Accept-Encoding", i % 2 ? "gzip" : "identity"}},
            "", timeout);
        s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
    });
  }
  for (auto& t : threads) t.join();
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return samples;
}

std::string bodyOf(const HttpReply& r) {
  return r.header("content-encoding") == "gzip" ? vantle::http::testing::gunzip(r.body) : r.body;
}

// Per client and window, X-RateLimit-Remaining must count down one by one
// from limit - 1 with no value twice, and Limit must be the configured one.
int checkRateHeaders(const std::vector<Sample>& samples, long long limit, const char* round) {
  std::map<std::pair<int, std::string>, std::vector<long long>> windows;
  int bad = 0;
  for (const auto& s : samples) {
    // Status 0 means no HTTP answer came, so there are no headers to judge; evaluate already
    // counts it as lost.
    if (s.reply.status == 0) continue;
    if (s.reply.header("x-ratelimit-limit") != std::to_string(limit) || !s.reply.has("x-ratelimit-remaining") ||
        !s.reply.has("x-ratelimit-reset")) {
      ++bad;
      continue;
    }
    // The reset value is part of the key, so a window that ends in mid-round starts a new sequence
    // and does not look like a gap.
    windows[{s.client, s.reply.header("x-ratelimit-reset")}].push_back(std::stoll(s.reply.header("x-ratelimit-remaining")));
  }
  for (auto& [key, values] : windows) {
    std::sort(values.begin(), values.end());
    for (std::size_t i = 1; i < values.size(); ++i) {
      // In sorted order 97, 98, 99 passes, while 97, 99 (a gap) and 99, 99 (a value used twice) do
      // not. Only neighbours are compared, so a window that earlier rounds have already drawn on
      // passes too.
      if (values[i] != values[i - 1] + 1) {
        fault(std::string(round) + ": client " + std::to_string(key.first) + " saw remaining " +
              std::to_string(values[i - 1]) + " then " + std::to_string(values[i]));
        ++bad;
      }
    }
  }
  return bad;
}

// ownPage receives the whole sample as well as the unpacked body, so a round can make its own rule
// for the status, as the time-out round does.
RoundFigures evaluate(const std::vector<Sample>& samples, double seconds, int clients, long long limit,
                      const char* round, const std::function<bool(const Sample&, const std::string&)>& ownPage) {
  RoundFigures f;
  f.requests = static_cast<int>(samples.size());
  f.clients = clients;
  f.seconds = seconds;
  std::vector<double> ms;
  for (const auto& s : samples) {
    ms.push_back(s.ms);
    // A time-out is answered 504; whether it was expected is the round's call.
    if (s.reply.status != 200 && s.reply.status != 504) {
      // A lost request has no page to compare, so it skips the check below and is not counted
      // twice.
      ++f.lost;
      fault(std::string(round) + ": " + s.url + " got status " + std::to_string(s.reply.status) + " " + s.reply.error);
      continue;
    }
    std::string body = bodyOf(s.reply);
    // In a round that expects pages only, a 504 ends up here as a wrong page, since the time-out
    // text is not the page's body.
    if (!ownPage(s, body)) {
      ++f.wrongPage;
      fault(std::string(round) + ": " + s.url + " answered with: " + body.substr(0, 120));
    }
  }
  f.badHeaders = checkRateHeaders(samples, limit, round);
  f.p50 = percentile(ms, 0.5);
  f.p95 = percentile(ms, 0.95);
  f.p99 = percentile(ms, 0.99);
  f.max = percentile(ms, 1.0);
  return f;
}

void printRound(const char* name, const RoundFigures& f, long rssBefore, long rssAfter) {
  std::printf("| %s | %d | %d | %.2f | %.0f | %.1f | %.1f | %.1f | %.1f | %d | %d | %d | %ld | %ld |\n", name, f.requests,
              f.clients, f.seconds, f.requests / f.seconds, f.p50, f.p95, f.p99, f.max, f.lost, f.wrongPage,
              f.badHeaders, rssBefore, rssAfter);
}

// The columns must stay in the order of the arguments in printRound.
void printHeader() {
  std::printf("| round | requests | clients | seconds | req/s | p50 ms | p95 ms | p99 ms | max ms | lost | wrong page | bad "
              "rate headers | RSS before KiB | RSS after KiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
}

// Returns the directory to pass as XDG_CONFIG_HOME, not the file. The temporary stream is closed
// at the end of its statement, so the file is complete before the program starts.
std::filesystem::path writeConfig(const TempDir& dir, const std::string& text) {
  auto base = dir.path() / "cfg";
  std::filesystem::create_directories(base / "vantle");
  std::ofstream(base / "vantle" / "config.toml") << text;
  return base;
}

// The path polled is answered without an extension, so this can succeed before one is connected. A
// single try may take 2 s, within about 30 s overall.
bool waitForService() {
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    if (vantle::http::testing::httpGet(kServicePort, "/robots.txt", {}, "", 2s).status == 200) return true;
  }
  return false;
}

int standInRun(int requests, int clients, int rounds) {
  // High enough that no request is refused, while the headers still count down and can be checked.
  constexpr long long kLimit = 1000000000;
  TempDir dir;
  // The 3 s time-out is repeated in the text that the unanswered round expects; change both
  // together.
  auto base = writeConfig(dir, "[firefox]\nuse-existing = true\n[http-server]\ntimeout = 3\nrate-limit = \"" +
                                   std::to_string(kLimit) + "-H\"\n");
  FakeMarionette marionette;
  // The late-reply check further down counts lines in this session's debug.log, hence --debug.
  VantleSession vantle({"--debug", "--http-server-mode"}, {.extraEnv = {"XDG_CONFIG_HOME=" + base.string()}});
  if (!waitForService()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  ScrambledReplies replies(4);
  // The two objects need each other: the callback refers to replies, and attach() then gives
  // replies the way back. Both must be in place before connect(), after which requests can arrive.
  StandInExtension ext([&](const StandInExtension::Request& r) { return replies(r); });
  replies.attach(&ext);
  if (!ext.connect(kWebSocketPort)) {
    std::fprintf(stderr, "the stand-in extension could not connect\n");
    return 1;
  }
  auto ownPage = [](const Sample& s, const std::string& body) { return body == ScrambledReplies::body(s.url); };

  std::printf("### Stand-in extension: %d requests from %d clients per round\n\n", requests, clients);
  printHeader();
  // A warm-up round, so later rounds compare against a steady process.
  double seconds = 0;
  long rss = rssKiB(vantle.pid());
  auto warm = runClients(200, clients, [](int c, int i) { return "http://load.test/warm/c" + std::to_string(c) + "/r" + std::to_string(i); },
                         "", 30s, seconds);
  auto fw = evaluate(warm, seconds, clients, kLimit, "warm-up", ownPage);
  long rssAfter = rssKiB(vantle.pid());
  printRound("warm-up", fw, rss, rssAfter);
  // Index 0 is the warm-up and index r the state after round r.
  std::vector<long> rssByRound{rssAfter};
  for (int round = 1; round <= rounds; ++round) {
    std::string name = "round " + std::to_string(round);
    rss = rssKiB(vantle.pid());
    // Round, client and number are all part of the URL, so no two requests share one and a swapped
    // answer always shows as a wrong page. The query also checks that "?", "=" and "," reach the
    // extension unchanged.
    auto samples = runClients(
        requests, clients,
        [round](int c, int i) {
          return "http://load.test/r" + std::to_string(round) + "/c" + std::to_string(c) + "/n" + std::to_string(i) +
                 "?q=" + std::to_string(c) + "," + std::to_string(i);
        },
        "", 30s, seconds);
    auto f = evaluate(samples, seconds, clients, kLimit, name.c_str(), ownPage);
    rssAfter = rssKiB(vantle.pid());
    rssByRound.push_back(rssAfter);
    printRound(name.c_str(), f, rss, rssAfter);
  }

  // One request in five never answered: those end with the time-out text.
  {
    replies.leaveUnanswered(5);
    rss = rssKiB(vantle.pid());
    auto samples = runClients(
        500, clients, [](int c, int i) { return "http://load.test/unanswered/c" + std::to_string(c) + "/n" + std::to_string(i); },
        "", 30s, seconds);
    auto f = evaluate(samples, seconds, clients, kLimit, "time-outs", [&](const Sample& s, const std::string& body) {
      // Checked both ways: a request left unanswered must end with the time-out text, and one that
      // was answered must not.
      return replies.wasUnanswered(s.url)
                 ? s.reply.status == 504 && body == "Vantle rendering aborted after 3s timeout."
                 : s.reply.status == 200 && body == ScrambledReplies::body(s.url);
    });
    replies.leaveUnanswered(0);
    printRound("1 in 5 unanswered", f, rss, rssKiB(vantle.pid()));
  }

  // Replies for requests that have ended, answered or timed out: each must
  // find no waiting entry. The log says so once per reply.
  const std::string discarded = "Raw text discarded: its request is no longer waiting";
  auto logPath = vantle.home() / "debug.log";
  auto lateReplies = [&](const std::vector<std::string>& ids, const char* what) {
    // Earlier duplicate and stray replies can have written the same line, so only the increase
    // from here on counts.
    std::size_t before = countInFile(logPath, discarded);
    for (const auto& id : ids) ext.reply(id, StandInExtension::pageJSON("late", 1, "1"));
    std::size_t after = before;
    // The log is written by another process, so it is read again every 100 ms until all the lines
    // are there or 20 s have passed.
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline && after < before + ids.size();
         std::this_thread::sleep_for(100ms)) {
      after = countInFile(logPath, discarded);
    }
    std::printf("\nLate replies for %zu %s requests: %zu found no waiting entry.\n", ids.size(), what, after - before);
    if (after - before != ids.size()) fault(std::string("late replies found waiting entries of ") + what + " requests");
  };
  auto ids = replies.ids();
  // The IDs are in order of arrival, so by default these are the 200 of the warm-up and the first
  // 300 of round 1.
  ids.resize(std::min<std::size_t>(ids.size(), 500));
  lateReplies(ids, "answered");
  lateReplies(replies.unansweredIds(), "timed-out");

  // Measured from round 1, as the warm-up still includes start-up growth. main allows no fewer
  // than one round, so index 1 exists; with a single round the growth is 0. More than 8192 KiB
  // over two or more rounds is a fault.
  long growth = rssByRound.back() - rssByRound[1];
  std::printf("RSS after each round (KiB):");
  for (long r : rssByRound) std::printf(" %ld", r);
  std::printf("; growth from round 1 to round %d: %ld KiB.\n", rounds, growth);
  // The debug log is a file, not memory; a few MiB of allocator slack is
  // normal, a table that keeps entries grows by every round's requests.
  if (rounds >= 2 && growth > 8 * 1024) fault("memory grew by " + std::to_string(growth) + " KiB over the rounds");

  vantle.signal(SIGTERM);
  if (vantle.waitExit(20s) != 0) fault("the service did not end with status 0 on SIGTERM");
  return 0;
}

// Many clients behind one forwarded address against a small limit: exactly
// `limit` pages, the rest 429, and every Remaining value used once.
int rateLimitRun(int clients, int perClient) {
  // With the default 32 clients and 8 requests each there are 256 requests, so 100 pages and 156
  // refusals are expected.
  constexpr long long kLimit = 100;
  TempDir dir;
  auto base = writeConfig(dir, "[firefox]\nuse-existing = true\n[http-server]\ntimeout = 20\nrate-limit = \"" +
                                   std::to_string(kLimit) + "-H\"\n");
  FakeMarionette marionette;
  VantleSession vantle({"--http-server-mode"}, {.extraEnv = {"XDG_CONFIG_HOME=" + base.string()}});
  if (!waitForService()) return 1;
  // Here the order of replies does not matter, so the callback answers directly, with the same
  // body() that the check below rebuilds.
  StandInExtension ext([](const StandInExtension::Request& r) {
    return std::optional<std::string>(StandInExtension::pageJSON(ScrambledReplies::body(r.url), 1, "1"));
  });
  if (!ext.connect(kWebSocketPort)) return 1;

  int total = clients * perClient;
  double seconds = 0;
  // The welcome checks used one count each from 127.0.0.1, not this address.
  auto samples = runClients(total, clients, [](int c, int i) { return "http://limit.test/c" + std::to_string(c) + "/" + std::to_string(i); },
                            "198.51.100.7", 30s, seconds);
  int pages = 0, refused = 0, other = 0;
  // A multiset keeps duplicates: a value handed out twice under concurrent requests makes it
  // differ from expected, where a set would hide it.
  std::multiset<long long> remaining;
  std::set<std::string> resets;
  for (const auto& s : samples) {
    std::string body = bodyOf(s.reply);
    if (s.reply.status == 200 && body == ScrambledReplies::body(s.url)) {
      ++pages;
      remaining.insert(std::stoll(s.reply.header("x-ratelimit-remaining")));
    } else if (s.reply.status == 429 && body == "Limit exceeded\n") {
      ++refused;
      if (s.reply.header("x-ratelimit-remaining") != "0") fault("a refused request had remaining " + s.reply.header("x-ratelimit-remaining"));
    } else {
      ++other;
      fault("limit run: " + s.url + " got " + std::to_string(s.reply.status) + " " + body.substr(0, 80));
    }
    if (s.reply.header("x-ratelimit-limit") != std::to_string(kLimit)) fault("limit run: X-RateLimit-Limit " + s.reply.header("x-ratelimit-limit"));
    resets.insert(s.reply.header("x-ratelimit-reset"));
  }
  std::multiset<long long> expected;
  // A page's own request is already counted in its header, so the first page reports 99 and the
  // last 0.
  for (long long v = 0; v < kLimit; ++v) expected.insert(v);
  bool countdown = remaining == expected;
  std::printf("\n### Rate limit %lld-H, %d requests from %d clients behind one address\n\n", kLimit, total, clients);
  std::printf("| pages | 429 | other | Remaining values of the pages are 99..0, each once | distinct Reset values | seconds |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| %d | %d | %d | %s | %zu | %.2f |\n", pages, refused, other, countdown ? "yes" : "no", resets.size(), seconds);
  if (pages != kLimit || refused != total - kLimit) fault("limit run: " + std::to_string(pages) + " pages and " + std::to_string(refused) + " refusals");
  if (!countdown) fault("limit run: Remaining values of the pages are not 99..0 each once");
  // A second reset value would mean that the count started afresh during the run, and the figures
  // for pages and refusals would no longer describe one window.
  if (resets.size() != 1) fault("limit run: more than one window end");
  return 0;
}

int realFirefoxRun(int requests, int clients) {
  constexpr int kPages = 20;
  TempDir pages;
  for (int n = 1; n <= kPages; ++n) {
    std::ofstream(pages.path() / ("page" + std::to_string(n) + ".html"))
        << "<!doctype html><html><head><title>Load " << n << "</title></head><body><h1>Load page number " << n
        << " of the set</h1><p>" << std::string(static_cast<std::size_t>(n) * 40, 'w') << "</p></body></html>";
  }
  FixtureSite site(pages.path());
  TempDir dir;
  auto base = writeConfig(dir, std::string("[http-server]\ntimeout = 60\n") + vantle::e2e::kAllowLoopbackTargets);
  VantleSession vantle({"--http-server-mode"}, {.extraEnv = {"XDG_CONFIG_HOME=" + base.string()}});
  // Declared after the session and so destroyed before it, on the early return too. It finds
  // leftover browser processes by the temporary configuration path in them, which leaves any other
  // Firefox alone.
  struct Cleanup {
    const std::filesystem::path& base;
    ~Cleanup() {
      for (pid_t pid : vantle::e2e::firefoxProcessesMentioning(base.string())) kill(pid, SIGKILL);
    }
  } cleanup{base};
  auto url = [&](int n) { return site.url("page" + std::to_string(n) + ".html"); };
  bool ready = false;
  // The deadline is tested between tries only, and a try may last 40 s, so the wait can run past
  // 120 s.
  for (auto deadline = Clock::now() + 120s; !ready && Clock::now() < deadline; std::this_thread::sleep_for(500ms)) {
    auto r = vantle::http::testing::httpGet(kServicePort, "/" + url(1), {{"X-Vantle-Raw-Mode", "PLAIN"}}, "", 40s);
    ready = r.body.find("Load page number 1 of") != std::string::npos;
  }
  if (!ready) {
    std::fprintf(stderr, "the real Firefox never rendered a page\n");
    return 1;
  }
  // Request 0 gets page 1, request 19 page 20 and request 20 page 1 again. With 200 requests each
  // page is fetched ten times, so a mix-up between two requests for the same page would not show.
  auto target = [&](int, int i) { return url(i % kPages + 1); };
  auto ownPage = [&](const Sample& s, const std::string& body) {
    // For a URL ending in "page12.html" this leaves "12.html", and the next line cuts it to "12".
    std::string n = s.url.substr(s.url.rfind("page") + 4);
    n = n.substr(0, n.find('.'));
    // The " of" after the number matters: without it page 1 would also match the text of pages 10
    // to 19.
    return body.find("Load page number " + n + " of") != std::string::npos;
  };
  std::printf("\n### Real Firefox: %d requests from %d clients per round\n\n", requests, clients);
  printHeader();
  std::vector<long> rssByRound;
  for (int round = 1; round <= 2; ++round) {
    std::string name = "round " + std::to_string(round);
    long rss = rssKiB(vantle.pid());
    double seconds = 0;
    auto samples = runClients(requests, clients, target, "", 90s, seconds);
    // The configuration above gives no rate limit, so this number has to equal the service's
    // default.
    auto f = evaluate(samples, seconds, clients, 100000000, name.c_str(), ownPage);
    long after = rssKiB(vantle.pid());
    rssByRound.push_back(after);
    printRound(name.c_str(), f, rss, after);
  }
  std::printf("\nVantle's RSS (Firefox not counted) grew by %ld KiB from round 1 to round 2.\n",
              rssByRound.back() - rssByRound.front());
  vantle.signal(SIGTERM);
  if (vantle.waitExit(30s) != 0) fault("the service did not end with status 0 on SIGTERM");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the other side has closed would otherwise kill the process; now the
  // write fails with an error that can be handled.
  signal(SIGPIPE, SIG_IGN);
  bool real = false;
  // -1 marks a count that was not given. Its default depends on the mode, which is known only
  // after all arguments are read.
  int requests = -1, clients = -1, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--real-firefox") real = true;
    else if (a == "--requests" && i + 1 < argc) requests = std::atoi(argv[++i]);
    else if (a == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--real-firefox] [--requests N] [--clients C] [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  // Bounded: a mistyped count must not turn this into a flood.
  requests = std::clamp(requests < 0 ? (real ? 200 : 2000) : requests, 1, 20000);
  // The upper bound also keeps client numbers within one octet of the forwarded addresses.
  clients = std::clamp(clients < 0 ? (real ? 8 : 32) : clients, 1, 128);
  // At least one round is needed, because standInRun compares against the memory figure of round
  // 1.
  rounds = std::clamp(rounds, 1, 10);
  int rc = real ? realFirefoxRun(requests, clients) : standInRun(requests, clients, rounds);
  // Starts a second service on the same fixed ports, which works because the first session was a
  // local of standInRun and has ended by now.
  if (!real && rc == 0) rc = rateLimitRun(clients, 8);
  // A run that could not start returns 1 without recording a fault, so FAIL can appear beside 0
  // faults.
  std::printf("\n%s: %zu fault(s)\n", faults.empty() && rc == 0 ? "PASS" : "FAIL", faults.size());
  return faults.empty() && rc == 0 ? 0 : 1;
}
