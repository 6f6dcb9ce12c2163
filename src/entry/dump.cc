// The dump's run on the main event loop: wait for the extension, ask for the
// pages a few at a time, hand each reply to the writer, then quit Firefox.
#include "entry/dump.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/runtime.h"
#include "base/shutdown.h"
#include "comms/comms.h"
#include "comms/protocol.h"
#include "config/config.h"
#include "entry/dump_output.h"
#include "firefox/firefox.h"
#include "http/service.h"

namespace vantle {
namespace {

namespace net = boost::asio;

// Pages asked for at once: each takes a browser window of its own, and a
// long list must not open them all together.
constexpr std::size_t kPagesAtOnce = 4;
// From Marionette's install to the extension's connection takes well under
// a second; past this it is not coming.
constexpr auto kConnectLimit = std::chrono::seconds(60);

struct Pending {
  std::size_t index;
  std::unique_ptr<net::steady_timer> timer;
};

// Main loop only.
class DumpRun {
 public:
  DumpRun(std::vector<std::string> addresses, std::string mode, std::chrono::seconds timeout)
      : addresses_(addresses),
        mode_(std::move(mode)),
        timeout_(timeout),
        writer_(std::move(addresses), STDOUT_FILENO, STDERR_FILENO),
        connectTimer_(mainContext()) {}

  void start() {
    comms::setRawTextHandler([this](std::string id, std::string json) { onReply(id, json); });
    // Before the first connection the bridge drops what is sent, so the
    // pages are asked for once the extension is there.
    comms::setConnectedHook([this] { askMore(); });
    if (comms::extensionConnected()) return askMore();
    connectTimer_.expires_after(kConnectLimit);
    connectTimer_.async_wait([this](boost::system::error_code ec) {
      if (ec || comms::extensionConnected()) return;
      firefox::quitVantle(Error::plain(fmt::format(
          "Firefox's Vantle extension did not connect within {} s", kConnectLimit.count())));
    });
  }

 private:
  void askMore() {
    while (pending_.size() < kPagesAtOnce && next_ < addresses_.size()) ask(next_++);
    if (writer_.finished()) finish();
  }

  void ask(std::size_t index) {
    const std::string& address = addresses_[index];
    if (auto refused = dump::refusedAddress(address)) return writer_.done(index, {false, *refused});
    std::string id = http::pseudoUUID();
    if (id.empty()) return writer_.done(index, {false, "no request ID could be made"});
    auto timer = std::make_unique<net::steady_timer>(mainContext());
    timer->expires_after(timeout_);
    timer->async_wait([this, id](boost::system::error_code ec) {
      if (!ec) onTimeout(id);
    });
    pending_.emplace(id, Pending{index, std::move(timer)});
    log::info("Dumping", {{"address", address}, {"RequestID", id}});
    comms::sendMessageToWebExtension(fmt::format("{},{},{},{}", protocol::kRawTextRequest, id, mode_, address));
  }

  void onReply(const std::string& id, std::string_view json) {
    auto it = pending_.find(id);
    if (it == pending_.end()) {
      log::info("Raw text discarded: its page is no longer waiting", {{"RequestID", id}});
      return;
    }
    std::size_t index = it->second.index;
    pending_.erase(it);  // and its timer, which is cancelled
    settle(index, dump::resultOf(json));
  }

  void onTimeout(const std::string& id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    std::size_t index = it->second.index;
    pending_.erase(it);
    settle(index, {false, fmt::format("no page within {} s (http-server.timeout)", timeout_.count())});
  }

  void settle(std::size_t index, dump::PageResult result) {
    writer_.done(index, std::move(result));
    if (writer_.outputError() != 0) {
      // A reader that went away (a pager quit early) is no fault to report.
      if (writer_.outputError() == EPIPE) firefox::quitVantle(Error::told("standard output closed"));
      firefox::quitVantle(Error::plain(fmt::format("writing standard output: {}", std::strerror(writer_.outputError()))));
    }
    askMore();
  }

  [[noreturn]] void finish() {
    // The text is all out: a reader (a pipe, $(...)) need not wait for
    // Firefox to quit, which takes a second or two.
    if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
    if (writer_.anyFailed()) {
      firefox::quitVantle(Error::told(fmt::format("{} of {} pages could not be dumped", writer_.failedCount(),
                                                  addresses_.size())));
    }
    firefox::quitVantle();
  }

  std::vector<std::string> addresses_;
  std::string mode_;
  std::chrono::seconds timeout_;
  dump::PageWriter writer_;
  net::steady_timer connectTimer_;
  std::size_t next_ = 0;                              // the first address not asked for yet
  std::unordered_map<std::string, Pending> pending_;  // by request ID
};

}  // namespace

void dumpEntry(const std::vector<std::string>& addresses) {
  if (addresses.empty()) {
    std::fputs("vantle: --dump needs at least one URL\n", stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  // The flag parser allows only the forms that have a mode word.
  std::string mode = dump::rawTextMode(config::getString("dump")).value_or("PLAIN");
  int columns = dump::textColumns(config::getInt("columns"), STDOUT_FILENO);
  std::int64_t timeout = http::pageTimeoutSeconds();

  // The page side renders as for the HTTP service (raw-text tabs, the render
  // delay, a window `columns` wide); "dump" tells the extension that the
  // addresses are the user's own, and that no start-up tab is wanted.
  config::setRunValue("http-server-mode", true);
  config::setRunValue("http-server.columns", std::int64_t{columns});
  config::setRunValue("validurl", config::StringList{});
  setHttpServerModeActive();
  // A write to a pipe whose reader has gone is an error to handle, not a
  // signal that kills the program before Firefox is quit.
  ::signal(SIGPIPE, SIG_IGN);
  firefox::setCutShortExit(Error::plain("cut short before every page was printed"));

  firefox::StartFirefox();
  comms::startWebSocketServer();
  log::info("Starting Vantle dump", {{"pages", addresses.size()}, {"columns", columns}, {"mode", mode}});
  // Lives until the process ends, as the handlers that point at it do.
  auto* run = new DumpRun(addresses, mode, std::chrono::seconds(timeout));
  net::post(mainContext(), [run] { run->start(); });
  auto work = net::make_work_guard(mainContext());
  try {
    mainContext().run();
  } catch (const std::exception& e) {
    Shutdown(Error::plain(fmt::format("Unexpected error on the main event loop: {}", e.what())));
  }
  Shutdown(Error::plain("The main event loop stopped"));
}

}  // namespace vantle
