// The one way the program ends, and the error values it ends with.
//
//   Shutdown(normalExit());                          // status 0
//   Shutdown(Error::plain("Error starting websocket server: " + ec.message()));
//   Shutdown(Error::withStack("Firefox version 57 or newer is required"));
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vantle {

// An error as the shutdown routine logs it. Errors made for the program's own
// fixed fatal checks carry the call stack of their creation; errors from the
// platform, or wrapping another error, carry none.
class Error {
 public:
  static Error plain(std::string text);
  static Error withStack(std::string text, std::string type_name = "*errors.errorString");
  // An error whose reasons the user has been told already (the dump's pages
  // that failed): logged and ends with status 1, but not printed again.
  static Error told(std::string text);

  const std::string& text() const { return text_; }
  bool hasStack() const { return frames_ != nullptr; }
  // The call stack, one frame per line; "" when there is none. Symbols are
  // resolved here, not when the error is made, so making one stays cheap.
  std::string stack() const;
  const std::string& typeName() const { return type_; }
  // True for normalExit() and errors that wrap it.
  bool isNormal() const { return normal_; }
  bool isTold() const { return told_; }

  // An error whose text is `prefix` followed by this error's text, keeping
  // whether it is the normal exit. The result carries no stack.
  Error wrap(const std::string& prefix) const;

 private:
  struct Frames;
  friend const Error& normalExit();
  std::string text_;
  std::shared_ptr<const Frames> frames_;
  std::string type_;
  bool normal_ = false;
  bool told_ = false;
};

// The error with text "normal"; the only one with which the program exits 0.
const Error& normalExit();

// Logs ERROR "shutting down", finalises the terminal screen if one was set up,
// and exits at once: 0 for the normal exit, 1 otherwise. Callable from any
// thread; other threads are not waited for. When two threads call it at once
// the first one decides the exit status; the other waits for the exit.
[[noreturn]] void Shutdown(const Error& err);

// A step Shutdown runs after restoring the terminal, before the exit, in the
// order added: removing this run's private files. Steps must be quick and
// must not call Shutdown. Callable from any thread.
void atShutdown(std::function<void()> step);

// Installed by the terminal screen once it is set up; Shutdown and fatal
// signal handlers call it to restore the terminal. Must be idempotent.
// Installing a finaliser also installs the fatal-signal handlers.
void setScreenFinaliser(std::function<void()> finalise);
// Runs the finaliser if any (used by crash handlers too).
void finaliseScreen();

// SIGSEGV, SIGBUS, SIGABRT, SIGFPE and SIGILL restore the terminal through
// finaliseScreen, then take their default action (core, status of the
// signal). Runs on an alternate stack, so a stack overflow is caught too.
// Idempotent.
void installFatalSignalHandlers();

}  // namespace vantle
