#include "base/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "base/log.h"

namespace vantle {

struct Error::Frames {
  boost::stacktrace::stacktrace trace;
};

namespace {

// Read from signal handlers, so a plain atomic pointer rather than a
// std::function behind a mutex. Replaced finalisers are leaked on purpose: a
// handler on another thread may still be running the old one.
std::atomic<std::function<void()>*> screenFinaliser{nullptr};

// The thread that is ending the process, so a second caller waits instead of
// racing it to a different exit status.
std::atomic<bool> shuttingDown{false};
std::atomic<std::thread::id> shutdownThread{};

// Made at program start, as the other process-wide state is.
[[maybe_unused]] const Error& normalExitAtStart = normalExit();

std::mutex& stepsMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::deque<std::function<void()>>& steps() {  // under stepsMutex()
  static auto* s = new std::deque<std::function<void()>>;
  return *s;
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};

void writeStderr(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

extern "C" void onFatalSignal(int sig) {
  finaliseScreen();
  // Only async-signal-safe calls below: no formatting library, no allocation.
  char digits[4] = {0, 0, 0, 0};
  int v = sig, i = 2;
  do {
    digits[i--] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && i >= 0);
  writeStderr("vantle: fatal signal ");
  writeStderr(digits + i + 1);
  writeStderr("\n");
  // SA_RESETHAND put the default action back; SA_NODEFER lets it fire now.
  ::raise(sig);
}

}  // namespace

Error Error::plain(std::string text) {
  Error e;
  e.text_ = std::move(text);
  return e;
}

Error Error::told(std::string text) {
  Error e = plain(std::move(text));
  e.told_ = true;
  return e;
}

Error Error::withStack(std::string text, std::string type_name) {
  Error e;
  e.text_ = std::move(text);
  e.type_ = std::move(type_name);
  // Skip this function's own frame: the stack starts at the caller.
  e.frames_ = std::make_shared<const Frames>(Frames{boost::stacktrace::stacktrace(1, 64)});
  return e;
}

std::string Error::stack() const {
  if (!frames_) return {};
  std::string out = boost::stacktrace::to_string(frames_->trace);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Error Error::wrap(const std::string& prefix) const {
  Error e = plain(prefix + text_);
  e.normal_ = normal_;
  return e;
}

const Error& normalExit() {
  static const Error* e = [] {
    auto* n = new Error(Error::withStack("normal"));
    n->normal_ = true;
    return n;
  }();
  return *e;
}

void Shutdown(const Error& err) {
  if (shuttingDown.exchange(true)) {
    if (shutdownThread.load() == std::this_thread::get_id()) {
      // Re-entered from the log or the screen finaliser: end now.
      std::_Exit(1);
    }
    for (;;) ::pause();
  }
  shutdownThread.store(std::this_thread::get_id());

  if (err.hasStack()) {
    log::error("shutting down",
               {{"errorStack", fmt::format("{} {}\n{}", err.typeName(), err.text(), err.stack())}});
  } else {
    log::error("shutting down", {{"error", err.text()}});
  }
  finaliseScreen();
  // Without --debug the record above goes nowhere, and a program that ends
  // with status 1 and no word is no help: say why, on the restored terminal.
  if (!err.isNormal() && !err.isTold() && !log::toStandardError()) {
    std::string line = "vantle: " + err.text() + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
  {
    std::lock_guard lock(stepsMutex());
    for (auto& step : steps()) step();
  }
  // The log writes straight to its file descriptor, so nothing is buffered;
  // standard streams may be, and _Exit skips their flush.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(err.isNormal() ? 0 : 1);
}

void atShutdown(std::function<void()> step) {
  std::lock_guard lock(stepsMutex());
  steps().push_back(std::move(step));
}

void setScreenFinaliser(std::function<void()> finalise) {
  // Replaced finalisers stay alive: a signal handler may be running one.
  static std::mutex keptMutex;
  static std::deque<std::function<void()>> kept;
  std::function<void()>* f = nullptr;
  if (finalise) {
    std::lock_guard lock(keptMutex);
    f = &kept.emplace_back(std::move(finalise));
  }
  screenFinaliser.store(f);
  if (f != nullptr) installFatalSignalHandlers();
}

void finaliseScreen() {
  if (auto* f = screenFinaliser.load(); f != nullptr) (*f)();
}

void installFatalSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // An alternate stack for this thread, so a stack overflow still reaches
    // the handler. Other threads overflowing die without restoring.
    alignas(16) static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);

    struct sigaction sa{};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
  });
}

}  // namespace vantle
