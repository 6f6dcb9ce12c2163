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

  const std::string& text() const { return text_; }
  bool hasStack() const { return !stack_.empty(); }
  const std::string& stack() const { return stack_; }
  const std::string& typeName() const { return type_; }
  // True for normalExit() and errors that wrap it.
  bool isNormal() const { return normal_; }

  // An error whose text is `prefix` followed by this error's text, keeping
  // whether it is the normal exit.
  Error wrap(const std::string& prefix) const;

 private:
  friend const Error& normalExit();
  std::string text_;
  std::string stack_;
  std::string type_;
  bool normal_ = false;
};

// The error with text "normal"; the only one with which the program exits 0.
const Error& normalExit();

// Logs ERROR "shutting down", finalises the terminal screen if one was set up,
// and exits at once: 0 for the normal exit, 1 otherwise. Callable from any
// thread; other threads are not waited for.
[[noreturn]] void Shutdown(const Error& err);

// Installed by the terminal screen once it is set up; Shutdown and fatal
// signal handlers call it to restore the terminal. Must be idempotent.
void setScreenFinaliser(std::function<void()> finalise);
// Runs the finaliser if any (used by crash handlers too).
void finaliseScreen();

}  // namespace vantle
