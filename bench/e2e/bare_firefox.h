// A headless Firefox with nothing of ours in it, driven over Marionette: the
// yardstick the program's own timings are set beside.
//
//   BareFirefox firefox;                    // fresh profile, --marionette --headless
//   if (!firefox.start()) ... firefox.error();
//   auto text = firefox.load("http://127.0.0.1:8000/index.html");
//
// The process is killed and reaped when the object goes, whatever happened.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace vantle::bench {

// The small part of the Marionette protocol a page load needs: a greeting,
// then "<length>:<json>" frames, commands [0, id, name, params] answered by
// [1, id, error, result].
class MarionetteClient {
 public:
  MarionetteClient() = default;
  ~MarionetteClient();
  MarionetteClient(const MarionetteClient&) = delete;
  MarionetteClient& operator=(const MarionetteClient&) = delete;

  // Retries a refused connection until the deadline, then reads the greeting.
  bool connect(std::uint16_t port, std::chrono::milliseconds timeout);
  // The command's result, or nothing (see error()) on a protocol error, a
  // command error or a timeout.
  std::optional<boost::json::value> command(std::string_view name, const boost::json::object& params,
                                            std::chrono::milliseconds timeout);
  const std::string& error() const { return error_; }
  void close();

 private:
  std::optional<boost::json::value> readFrame(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::int64_t nextId_ = 1;
  std::string buffer_;  // bytes read past the last whole frame
  std::string error_;
};

class BareFirefox {
 public:
  // With a directory, its profile is used and kept (a second start finds it
  // as the first left it); without, a fresh one is made and removed.
  explicit BareFirefox(const std::filesystem::path& kept = {});
  ~BareFirefox();
  BareFirefox(const BareFirefox&) = delete;
  BareFirefox& operator=(const BareFirefox&) = delete;

  // Launches Firefox and opens a Marionette session.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Navigates (Marionette waits for the load event) and reads the body's
  // text. Nothing on failure.
  std::optional<std::string> load(const std::string& url,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The same in a tab opened for it and closed afterwards, as the HTTP
  // service does for each request.
  std::optional<std::string> loadInNewTab(const std::string& url,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Asks Firefox to quit, then kills it if it is still there.
  void stop();
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;  // HOME, profile and TMPDIR
  bool kept_ = false;
  pid_t pid_ = -1;
  MarionetteClient marionette_;
  std::string error_;
};

}  // namespace vantle::bench
