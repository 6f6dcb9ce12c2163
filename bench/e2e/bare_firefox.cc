/*
 * Starts a headless Firefox in a directory of its own and drives it over a loopback socket, one
 * command at a time. BareFirefox forks the browser, while MarionetteClient turns requests into
 * length-prefixed JSON frames and reads frames back through a buffer that survives between calls.
 * start() has to succeed before load() or loadInNewTab() can get an answer, since it opens both
 * the socket and the session. Calls that take a timeout turn it into one deadline shared by their
 * steps. Failures come back as false or an empty optional with the reason in error_, but the
 * constructor throws.
 */
#include "bare_firefox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace vantle::bench {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// start() passes Firefox no port, so this has to stay equal to Marionette's default. Being fixed,
// it allows one such browser at a time.
constexpr std::uint16_t kMarionettePort = 2828;
// A frame longer than this is not a reply to anything we send.
constexpr std::size_t kFrameLimit = 64u << 20;

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". Fractions are cut off,
// so 0.9 ms left counts as 0.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

MarionetteClient::~MarionetteClient() { close(); }

// Can be called repeatedly. The buffer goes with the socket, or half a frame from the old
// connection would be read as the start of the new one's greeting.
void MarionetteClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

bool MarionetteClient::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  close();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    // Each try gets a new socket, as the state of one whose connect failed is unspecified.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error_ = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    // Saved first, because close() may overwrite errno.
    int why = errno;
    close();
    if (why != ECONNREFUSED || std::chrono::steady_clock::now() >= deadline) {
      error_ = std::string("connect to Marionette: ") + std::strerror(why);
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Without this, small frames may be held back to be merged with later ones, which would show up
  // in the timings.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The greeting gets what the retries left of the timeout. It has to be taken off the buffer
  // here, or the first command would meet it in place of its reply.
  auto greeting = readFrame(deadline);
  if (!greeting) return false;
  if (!greeting->is_object() || !greeting->as_object().contains("marionetteProtocol")) {
    error_ = "unexpected greeting: " + json::serialize(*greeting);
    return false;
  }
  return true;
}

// Takes one frame off the front of buffer_, reading from the socket until a whole one is there. A
// frame already buffered is returned even when the deadline has passed. Bytes beyond it stay for
// the next call.
std::optional<json::value> MarionetteClient::readFrame(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto colon = buffer_.find(':');
    if (colon != std::string::npos) {
      std::size_t length = 0;
      for (std::size_t i = 0; i < colon; ++i) {
        char c = buffer_[i];
        // The limit is tested before each multiplication, so length stays below about 671 million
        // and cannot overflow, however many digits arrive.
        if (c < '0' || c > '9' || length > kFrameLimit) {
          error_ = "bad frame length";
          return std::nullopt;
        }
        length = length * 10 + static_cast<std::size_t>(c - '0');
      }
      // Catches a frame with no digits before the colon, and a last digit that took the length
      // over the limit after the test in the loop.
      if (colon == 0 || length > kFrameLimit) {
        error_ = "bad frame length";
        return std::nullopt;
      }
      // For "2:{}" the colon is at 1 and length is 2, so 1 + 1 + 2 = 4 bytes are needed. With
      // fewer, control falls through to another read.
      if (buffer_.size() >= colon + 1 + length) {
        boost::system::error_code ec;
        auto value = json::parse(std::string_view(buffer_).substr(colon + 1, length), ec);
        // Only after parsing, which looks straight into buffer_. It comes before the error test so
        // that a frame with bad JSON is consumed too and the next call starts at the following
        // one.
        buffer_.erase(0, colon + 1 + length);
        if (ec) {
          error_ = "bad frame: " + ec.message();
          return std::nullopt;
        }
        return value;
      }
    } else if (buffer_.size() > 20) {
      // More than 20 bytes without a colon cannot begin a frame within the limit, so waiting for
      // more is pointless.
      error_ = "bad frame length";
      return std::nullopt;
    }
    // With no time left this is 0, and poll() still reports bytes that have already arrived.
    int wait = remainingMs(deadline);
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      error_ = "timed out waiting for Marionette";
      return std::nullopt;
    }
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "Marionette closed the connection";
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<json::value> MarionetteClient::command(std::string_view name, const json::object& params,
                                                     std::chrono::milliseconds timeout) {
  if (fd_ < 0) {
    error_ = "not connected";
    return std::nullopt;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Used up even if sending fails, so an id never stands for two commands of this client.
  std::int64_t id = nextId_++;
  std::string body = json::serialize(json::array{0, id, json::string(name), params});
  // The prefix counts the bytes of the body alone: [0,1,"X",{}] is 12 bytes and goes out as
  // 12:[0,1,"X",{}].
  std::string frame = std::to_string(body.size()) + ":" + body;
  std::string_view rest = frame;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that could
    // end the process. send() may take only part of the frame, hence the loop over rest.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = std::string("send to Marionette: ") + std::strerror(errno);
      return std::nullopt;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  for (;;) {
    auto reply = readFrame(deadline);
    if (!reply) return std::nullopt;
    // Replies to earlier commands that timed out are skipped.
    if (!reply->is_array() || reply->as_array().size() != 4) {
      error_ = "unexpected frame: " + json::serialize(*reply);
      return std::nullopt;
    }
    const auto& parts = reply->as_array();
    // If command 3 timed out and its reply comes in while 4 is awaited, the ids differ and the
    // next frame is read. The deadline is not extended for it.
    if (!parts[1].is_int64() || parts[1].as_int64() != id) continue;
    if (!parts[2].is_null()) {
      error_ = std::string(name) + ": " + json::serialize(parts[2]);
      return std::nullopt;
    }
    return parts[3];
  }
}

BareFirefox::BareFirefox(const std::filesystem::path& kept) : kept_(!kept.empty()) {
  if (kept_) {
    dir_ = kept.string();
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantle-bench-firefox-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in pattern itself, which is why the string is
    // copied to dir_ only afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  std::filesystem::create_directories(dir_ + "/profile");
  std::filesystem::create_directories(dir_ + "/tmp");
}

BareFirefox::~BareFirefox() {
  // The browser has to be gone before the removal, or it could still be writing into the
  // directory.
  stop();
  std::error_code ignored;
  if (!kept_) std::filesystem::remove_all(dir_, ignored);
}

// A failure after the fork leaves pid_ set, so stop() or the destructor still ends and reaps the
// child.
bool BareFirefox::start(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pid_ = fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid_ == 0) {
    // Done here and again in the parent, so the group exists whichever of the two runs first;
    // stop() signals the whole group through it.
    setpgid(0, 0);
    int out = ::open((dir_ + "/firefox.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/.config").c_str(), 1);
    setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    std::string profile = dir_ + "/profile";
    execlp("firefox-esr", "firefox-esr", "--marionette", "--headless", "-remote-allow-system-access", "--profile",
           profile.c_str(), "--no-remote", static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit leaves out the exit handlers and stdio buffers copied
    // from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  setpgid(pid_, pid_);
  if (!marionette_.connect(kMarionettePort, std::chrono::milliseconds(remainingMs(deadline)))) {
    error_ = marionette_.error();
    return false;
  }
  if (!marionette_.command("WebDriver:NewSession", json::object{{"capabilities", json::object{}}},
                           std::chrono::milliseconds(remainingMs(deadline)))) {
    error_ = marionette_.error();
    return false;
  }
  return true;
}

std::optional<std::string> BareFirefox::load(const std::string& url, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!marionette_.command("WebDriver:Navigate", json::object{{"url", url}},
                           std::chrono::milliseconds(remainingMs(deadline)))) {
    error_ = marionette_.error();
    return std::nullopt;
  }
  // A page without a body yields an empty string, which load() returns as a success; only an empty
  // optional means failure.
  auto result = marionette_.command(
      "WebDriver:ExecuteScript",
      json::object{{"script", "return document.body ? document.body.innerText : '';"}, {"args", json::array{}}},
      std::chrono::milliseconds(remainingMs(deadline)));
  if (!result) {
    error_ = marionette_.error();
    return std::nullopt;
  }
  const json::value* value = result->is_object() ? result->as_object().if_contains("value") : nullptr;
  if (!value || !value->is_string()) {
    error_ = "no text in reply: " + json::serialize(*result);
    return std::nullopt;
  }
  return std::string(value->as_string());
}

std::optional<std::string> BareFirefox::loadInNewTab(const std::string& url, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto left = [&] { return std::chrono::milliseconds(remainingMs(deadline)); };
  auto handleOf = [](const std::optional<json::value>& result, const char* key) -> std::string {
    if (!result || !result->is_object()) return {};
    const json::value* v = result->as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  // Asked for before the new tab exists, since this is the handle to return to at the end.
  std::string home = handleOf(marionette_.command("WebDriver:GetWindowHandle", {}, left()), "value");
  // This reply carries the new tab's name under "handle", not "value", and the session does not
  // move to the tab until it is told to switch.
  std::string tab = handleOf(marionette_.command("WebDriver:NewWindow", json::object{{"type", "tab"}}, left()), "handle");
  if (home.empty() || tab.empty()) {
    error_ = "no new tab: " + marionette_.error();
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (marionette_.command("WebDriver:SwitchToWindow", json::object{{"handle", tab}}, left())) {
    text = load(url, left());
  } else {
    error_ = marionette_.error();
  }
  marionette_.command("WebDriver:CloseWindow", {}, left());
  // Closing a tab leaves the session without a current one, so the next load() depends on this
  // switch. Even with 0 ms left the frame is sent; a reply that comes too late is skipped by its
  // id.
  marionette_.command("WebDriver:SwitchToWindow", json::object{{"handle", home}}, left());
  return text;
}

// Waits up to 5 s for the reply to the quit command and then 10 s for the exit before it kills. A
// second call returns at once because pid_ is -1 by then.
void BareFirefox::stop() {
  if (pid_ <= 0) return;
  marionette_.command("Marionette:Quit", json::object{{"flags", json::array{"eForceQuit"}}}, 5s);
  marionette_.close();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  // 0 means still running. The child's pid, now reaped, or an error ends the loop.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    // An exit is noticed up to about 20 ms late, which counts in times measured around stop().
    std::this_thread::sleep_for(20ms);
  }
  // Content processes share the group; none may outlive the browser.
  kill(-pid_, SIGKILL);
  pid_ = -1;
}

}  // namespace vantle::bench
