#include "firefox/marionette.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "base/log.h"
#include "base/shutdown.h"
#include "firefox/archive.h"
#include "firefox/internal/control.h"
#include "firefox/internal/reply_reader.h"

namespace vantle::firefox {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How long one frame may wait for room in the socket's send buffer. Firefox
// reads commands as they come, so this only trips when it has hung; the
// caller may be the main loop, which must not wait for long.
constexpr int kWriteDeadlineMs = 2000;
constexpr std::size_t kReplyBufferSize = 4096;

struct Connection {
  tcp::socket socket{internal::controlContext()};

  // Written under writeMutex: the next message id, and whether an earlier
  // frame was cut short (after which the stream is no longer framed, so
  // nothing more is sent).
  std::mutex writeMutex;
  std::int64_t commandCount = 0;
  bool broken = false;

  // Under replyMutex: who waits for the reply to which command id, and
  // whether replies can still come (false once a read failed).
  std::mutex replyMutex;
  std::unordered_map<std::int64_t, Answered> waiting;
  bool readable = true;

  // Used only on the control thread: whether the reading loop runs, and
  // the replies read so far.
  bool reading = false;
  std::array<char, kReplyBufferSize> buffer{};
  internal::ReplyReader replies;
};

// Set once by firefoxMarionette, never freed: detached threads may still use
// it while the process exits.
std::atomic<Connection*> connection{nullptr};

void readMarionette(Connection* conn);

// Runs the waiter of reply `id`, if any.
void replied(Connection* conn, std::int64_t id, std::string_view error) {
  Answered done;
  {
    std::lock_guard lock(conn->replyMutex);
    auto it = conn->waiting.find(id);
    if (it == conn->waiting.end()) return;
    done = std::move(it->second);
    conn->waiting.erase(it);
  }
  if (done) done(error);
}

// What a waiter is told when no answer can come.
constexpr std::string_view kNoAnswer = "no answer";

void releaseAll(Connection* conn) {
  std::unordered_map<std::int64_t, Answered> left;
  {
    std::lock_guard lock(conn->replyMutex);
    conn->readable = false;
    left.swap(conn->waiting);
  }
  for (auto& [id, done] : left) {
    if (done) done(kNoAnswer);
  }
}

void onRead(Connection* conn, const boost::system::error_code& ec, std::size_t n) {
  conn->reading = false;
  if (ec) {
    log::error("Error reading from Marionette connection", {{"error", ec.message()}});
    // No reply can come any more: nobody is left waiting for one.
    releaseAll(conn);
    return;
  }
  std::string_view bytes(conn->buffer.data(), n);
  log::info("FF-MRNT", {{"buffer", bytes}});
  bool wasFramed = conn->replies.framed();
  for (const auto& reply : conn->replies.feed(bytes)) replied(conn, reply.id, reply.error);
  if (wasFramed && !conn->replies.framed()) {
    log::error("Marionette's replies are not framed; they are no longer matched to commands");
    releaseAll(conn);
  }
  readMarionette(conn);
}

// Replies are read one read at a time from the greeting on, so they are
// logged in the order they arrive, and each is matched to its command.
void readMarionette(Connection* conn) {
  conn->reading = true;
  conn->socket.async_read_some(asio::buffer(conn->buffer),
                               [conn](const boost::system::error_code& ec, std::size_t n) { onRead(conn, ec, n); });
}

void startReading(Connection* conn) {
  asio::post(internal::controlContext(), [conn] {
    if (!conn->reading) readMarionette(conn);
  });
}

// Writes all of `frame` or reports why not. The socket is non-blocking; when
// its buffer is full, wait for room up to the deadline.
std::string writeFrame(int fd, std::string_view frame) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteDeadlineMs);
  while (!frame.empty()) {
    ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n > 0) {
      frame.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "timed out waiting for Firefox to read";
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    return n < 0 ? std::strerror(errno) : "connection closed";
  }
  return {};
}

// A JavaScript string literal for `text`. JSON's string syntax is a subset of
// JavaScript's, so the serializer's escaping keeps quotes, backslashes and
// line breaks inside the literal.
std::string scriptString(std::string_view text) {
  return boost::json::serialize(boost::json::string(text));
}

}  // namespace

std::string commandFrame(std::int64_t id, std::string_view name, const boost::json::object& params) {
  boost::json::array message{0, id, boost::json::string(name), params};
  std::string json = boost::json::serialize(message);
  return std::to_string(json.size()) + ":" + json;
}

std::string preferenceScript(std::string_view name, std::string_view value) {
  // Preferences.jsm and Components.utils.import are gone from current
  // Firefox; the module now loads as an ES module.
  std::string script;
  script += "\n\t\tconst { Preferences } = ChromeUtils.importESModule(\"resource://gre/modules/Preferences.sys.mjs\");";
  script += "\n\t\tconst prefs = new Preferences({defaultBranch: \"root\"});";
  script += "\n    prefs.set(";
  script += scriptString(name);
  script += ", ";
  script += value;
  script += ");";
  return script;
}

const std::vector<Preference>& defaultFirefoxPreferences() {
  static const std::vector<Preference> table{
      {"startup.homepage_welcome_url.additional", "''"},
      {"devtools.errorconsole.enabled", "true"},
      {"devtools.chrome.enabled", "true"},
      {"browser.dom.window.dump.enabled", "true"},
      {"urlclassifier.updateinterval", "172800"},
      {"browser.safebrowsing.provider.0.gethashURL", "'http://localhost/safebrowsing-dummy/gethash'"},
      {"browser.safebrowsing.provider.0.keyURL", "'http://localhost/safebrowsing-dummy/newkey'"},
      {"browser.safebrowsing.provider.0.updateURL", "'http://localhost/safebrowsing-dummy/update'"},
      {"browser.selfsupport.url", "'https://localhost/selfrepair'"},
      {"browser.reader.detectedFirstArticle", "true"},
      {"datareporting.policy.firstRunURL", "''"},
  };
  return table;
}

std::vector<Preference> configuredPreferences(const std::vector<std::string>& entries) {
  std::vector<Preference> out;
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) {
      log::warn("Skipping Firefox preference without NAME=VALUE", {{"preference", entry}});
      continue;
    }
    out.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
  }
  return out;
}

void firefoxMarionette(std::uint16_t port, std::chrono::milliseconds limit, Answered sessionAnswered) {
  log::info("Attempting to connect to Firefox Marionette");
  auto start = std::chrono::steady_clock::now();
  auto* conn = new Connection;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit) {
      Shutdown(Error::withStack("Failed to connect to Firefox's Marionette within 30 seconds"));
    }
    boost::system::error_code ec;
    conn->socket.connect(endpoint, ec);
    if (!ec) break;
    boost::system::error_code ignored;
    conn->socket.close(ignored);
    if (ec == asio::error::connection_refused || ec.message().find("refused") != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    Shutdown(Error::plain("Error connecting to Firefox's Marionette at 127.0.0.1:" + std::to_string(port) + ": " +
                          ec.message()));
  }
  boost::system::error_code ec;
  conn->socket.non_blocking(true, ec);
  conn->socket.set_option(tcp::no_delay(true), ec);
  connection.store(conn);
  startReading(conn);  // Marionette's greeting first
  sendFirefoxCommand("WebDriver:NewSession", {}, std::move(sessionAnswered));
}

bool marionetteConnected() { return connection.load() != nullptr; }

bool sendFirefoxCommand(std::string_view name, boost::json::object params, Answered answered) {
  log::info("Sending command to Firefox Marionette",
            {{"command", name}, {"args", boost::json::serialize(params)}});
  Connection* conn = connection.load();
  if (!conn) {
    log::warn("Marionette not connected. Command not sent", {{"command", name}});
    if (answered) answered(kNoAnswer);
    return false;
  }
  bool written = true;
  {
    std::lock_guard lock(conn->writeMutex);
    if (conn->broken) {
      log::error("Marionette connection is broken. Command not sent", {{"command", name}});
      written = false;
    } else {
      std::int64_t id = conn->commandCount;
      // Registered before the write: the reply can be read before this
      // thread gets past it.
      if (answered) {
        std::lock_guard replyLock(conn->replyMutex);
        if (conn->readable) conn->waiting.emplace(id, std::move(answered));
      }
      std::string frame = commandFrame(id, name, params);
      if (auto failure = writeFrame(conn->socket.native_handle(), frame); !failure.empty()) {
        log::error("Error writing to Marionette connection", {{"command", name}, {"error", failure}});
        conn->broken = true;
        written = false;
        std::lock_guard replyLock(conn->replyMutex);
        if (auto it = conn->waiting.find(id); it != conn->waiting.end()) {
          answered = std::move(it->second);
          conn->waiting.erase(it);
        }
      }
      ++conn->commandCount;
    }
  }
  // A command that was not sent, or cannot be answered, is done with.
  if (answered) answered(kNoAnswer);
  return written;
}

void runChromeScript(const std::string& script, Answered answered) {
  // One count for the three commands; the last reply in runs `answered`
  // with the script's error.
  struct Three {
    std::mutex mu;
    int left = 3;
    std::string scriptError;
    Answered answered;
  };
  auto three = std::make_shared<Three>();
  three->answered = std::move(answered);
  auto one = [three](bool isScript) {
    return [three, isScript](std::string_view error) {
      std::string scriptError;
      {
        std::lock_guard lock(three->mu);
        if (isScript) three->scriptError = error;
        if (--three->left > 0) return;
        scriptError = three->scriptError;
      }
      if (three->answered) three->answered(scriptError);
    };
  };
  // The three go out together: another thread's "content" between them
  // would run this script, or a preference's, in a page. Recursive: a
  // command that cannot be sent is answered at once, on this thread, and
  // its answer may send the next.
  static std::recursive_mutex contextMutex;
  std::lock_guard lock(contextMutex);
  sendFirefoxCommand("Marionette:SetContext", {{"value", "chrome"}}, one(false));
  sendFirefoxCommand("WebDriver:ExecuteScript", {{"script", script}}, one(true));
  sendFirefoxCommand("Marionette:SetContext", {{"value", "content"}}, one(false));
}

void setFFPreference(std::string_view name, std::string_view value, Answered answered) {
  runChromeScript(preferenceScript(name, value), std::move(answered));
}

void setPreferenceList(const std::vector<Preference>& prefs, PreferencesAnswered answered) {
  struct All {
    std::mutex mu;
    std::size_t left = 0;
    std::vector<std::size_t> windowNotReady;  // by place in `prefs`
    std::vector<Preference> prefs;
    PreferencesAnswered answered;
  };
  auto all = std::make_shared<All>();
  all->left = prefs.size();
  all->prefs = prefs;
  all->answered = std::move(answered);
  if (prefs.empty()) {
    if (all->answered) all->answered({});
    return;
  }
  // All are written at once. Marionette takes up each command in a task of
  // its own, in the order they came, without waiting for the one before to
  // finish; a script has read its context before the next task runs, so
  // each script still runs in the chrome context set just before it.
  for (std::size_t i = 0; i < prefs.size(); ++i) {
    setFFPreference(prefs[i].name, prefs[i].value, [all, i](std::string_view error) {
      std::vector<std::size_t> places;
      {
        std::lock_guard lock(all->mu);
        if (error == kNoSuchWindow) all->windowNotReady.push_back(i);
        if (--all->left > 0) return;
        places.swap(all->windowNotReady);
      }
      // In list order again, so a configured value still comes last.
      std::sort(places.begin(), places.end());
      std::vector<Preference> missed;
      for (std::size_t place : places) missed.push_back(all->prefs[place]);
      if (all->answered) all->answered(std::move(missed));
    });
  }
}

void setPreferences(const std::vector<std::string>& configured, PreferencesAnswered answered) {
  std::vector<Preference> all = defaultFirefoxPreferences();
  for (auto& pref : configuredPreferences(configured)) all.push_back(std::move(pref));
  setPreferenceList(all, std::move(answered));
}

std::string webextensionPath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = (tmp && *tmp) ? tmp : "/tmp";
  if (dir.back() != '/') dir += '/';
  // Firefox reads a temporary add-on as a packed archive only when its name
  // ends in ".xpi"; any other name is taken for an unpacked directory.
  return dir + "vantle-webext-addon.xpi";
}

void installWebextension(std::string_view archive) { installWebextension(archive, webextensionPath()); }

void installWebextension(std::string_view archive, const std::string& path) {
  if (archive.empty()) Shutdown(Error::plain("The extension archive built into Vantle is empty"));
  // Write a private file beside the target and rename it over the target, so
  // a symlink planted at the well-known name in a shared /tmp is replaced,
  // never followed.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) Shutdown(Error::plain("open " + temp + ": " + std::strerror(errno)));
  auto fail = [&](const std::string& step) {
    std::string reason = step + " " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    Shutdown(Error::plain(reason));
  };
  std::string_view left = archive;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, 0644) != 0) fail("chmod");
  if (::close(fd) != 0) {
    fd = -1;
    fail("close");
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string reason = "rename " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    Shutdown(Error::plain(reason));
  }
  // A permanent install needs a signed archive; ours is not signed, and it is
  // installed afresh at every launch anyway.
  sendFirefoxCommand("Addon:Install", {{"path", path}, {"temporary", true}});
}

void installWebextension() { installWebextension(embeddedArchive()); }

bool quitFirefox() {
  if (!marionetteConnected()) return false;
  return sendFirefoxCommand("Marionette:Quit");
}

}  // namespace vantle::firefox
