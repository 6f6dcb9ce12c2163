#include "firefox/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <chrono>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <re2/re2.h>

#include "comms/comms.h"
#include "config/config.h"
#include "config/flags.h"
#include "entry/log.h"
#include "entry/runtime.h"
#include "entry/shell.h"
#include "entry/shutdown.h"
#include "firefox/firefox.h"
#include "firefox/internal/control.h"
#include "firefox/marionette.h"
#include "firefox/version.h"

extern char** environ;

namespace vantle::firefox {
namespace {

// A longer line is logged cut short; the rest up to its line end is skipped.
constexpr std::size_t kMaxConsoleLine = 64 * 1024;

std::atomic<bool> alive{false};
std::atomic<pid_t> childPid{0};  // 0 until spawned
// Set once quitting has begun, so Firefox going away then is not news.
std::atomic<bool> quitting{false};

std::mutex writerMutex;
std::function<void(int, int, std::string_view)> screenWriter;  // under writerMutex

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
void followFirefox(pid_t pid, int out) {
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

  ::kill(pid, SIGKILL);  // a no-op once it has exited; it is not reaped yet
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

void startHeadlessFirefox() {
  log::info("Starting Firefox in headless mode");
  checkIfFirefoxIsAlreadyRunning();
  std::string path = ensureFirefoxBinary(config::getString("firefox.path"));
  ensureFirefoxVersion(path);
  std::string profile = config::getString("firefox.profile");
  std::string profilePath;
  if (profile == kOwnProfile) {
    profilePath = config::getFirefoxProfilePath();
    log::info("Using default profile", {{"path", profilePath}});
  } else {
    log::info("Using Firefox profile", {{"profile", profile}});
  }
  spawnFirefox(path, firefoxArguments(config::getBool("firefox.with-gui"), profile, profilePath));
}

void setupFirefox() {
  std::thread(startHeadlessFirefox).detach();
  if (auto limit = config::timeLimitSeconds(); limit > 0) beginTimeLimit(limit);
  watchSignals();
  firefoxMarionette();
  installWebextension();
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

bool listsHeadlessFirefox(std::string_view processList) {
  static const RE2 pattern("firefox.*--headless");
  while (!processList.empty()) {
    auto nl = processList.find('\n');
    if (RE2::PartialMatch(processList.substr(0, nl), pattern)) return true;
    if (nl == std::string_view::npos) break;
    processList.remove_prefix(nl + 1);
  }
  return false;
}

void checkIfFirefoxIsAlreadyRunning() {
  if (listsHeadlessFirefox(Shell("ps aux"))) {
    Shutdown(Error::withStack("A headless Firefox is already running"));
  }
}

std::string ensureFirefoxBinary(std::string path) {
  if (path == "firefox") {
    // Debian ships its Firefox as "firefox-esr"; look for that name too
    // before letting `which` report the missing one.
    std::string found = searchPath("firefox");
    if (found.empty()) found = searchPath("firefox-esr");
    path = found.empty() ? Shell("which firefox") : found;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) Shutdown(Error::withStack("Firefox binary not found: " + path));
    Shutdown(Error::plain("stat " + path + ": " + std::strerror(errno)));
  }
  log::info("Using Firefox", {{"path", path}});
  return path;
}

void ensureFirefoxVersion(const std::string& path) {
  std::string version = versionFromOutput(Shell(path + " --version"));
  if (firefoxVersionTooOld(version)) {
    Shutdown(Error::withStack("Installed Firefox version " + version + " is too old. " +
                              "Firefox 57 or newer is needed."));
  }
}

pid_t spawnFirefox(const std::string& path, const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) Shutdown(Error::plain(std::string("pipe: ") + std::strerror(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nothing else of ours may outlive us in Firefox: a listening socket held
  // by the child would keep the port taken after the program has ended.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    Shutdown(Error::plain("fork/exec " + path + ": " + std::strerror(rc)));
  }
  childPid = pid;
  alive = true;
  std::thread(followFirefox, pid, pipeFds[0]).detach();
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
      quitVantle();
    });
  });
}

void beginTimeLimit(std::int64_t seconds) {
  std::thread([seconds] {
    if (seconds > 10) std::this_thread::sleep_for(std::chrono::seconds(seconds - 10));
    comms::sendMessageToWebExtension("/status,Vantle will close in 10 seconds...");
    std::this_thread::sleep_for(std::chrono::seconds(10));
    quitVantle();
  }).detach();
}

void setScreenWriter(std::function<void(int, int, std::string_view)> writer) {
  std::lock_guard lock(writerMutex);
  screenWriter = std::move(writer);
}

bool firefoxAlive() { return alive; }

void StartFirefox() {
  // Every extension connection sets the preferences again.
  comms::setPreferencesHook(setDefaultFirefoxPreferences);
  if (config::getBool("firefox.use-existing")) {
    // Nothing is launched or installed and no time limit is armed; the
    // signals are still watched, so an outside SIGTERM restores the
    // terminal on its way out.
    writeLine(0, 16, "Waiting for a user-initiated Firefox instance to connect...");
    watchSignals();
    firefoxMarionette();
    return;
  }
  writeLine(0, 16, "Waiting for Firefox to connect...");
  setupFirefox();
}

// The HTTP service renders pages of one site in parallel; in one content
// process (the browser's default per site) they wait for each other, and a
// process ended when its last page is left is started again for the next.
// The user's own `firefox.preferences` come after, so they win.
const std::vector<std::string> kHttpServicePreferences{
    "dom.ipc.processCount.webIsolated=4",
    "dom.ipc.keepProcessesAlive.webIsolated.perOrigin=4",
};

void setDefaultFirefoxPreferences() {
  std::vector<std::string> prefs;
  if (httpServerModeActive()) prefs = kHttpServicePreferences;
  auto configured = config::getStringList("firefox.preferences");
  prefs.insert(prefs.end(), configured.begin(), configured.end());
  setPreferences(prefs);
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

void quitVantle() {
  quitting = true;
  if (!config::getBool("firefox.use-existing")) {
    // A Firefox left running would block the next start as "A headless
    // Firefox is already running". The quit request can be lost (a signal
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
  Shutdown(normalExit());
}

}  // namespace vantle::firefox
