#include "entry/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "comms/comms.h"
#include "config/config.h"
#include "config/flags.h"
#include "config/settings.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/shutdown.h"
#include "entry/dump.h"
#include "entry/first_run.h"
#include "entry/startup.h"
#include "firefox/firefox.h"
#include "http/http_server.h"
#include "screen/screen.h"
#include "tty/tty.h"
#include "ui/ui.h"

namespace vantle {
namespace {

// Starts with a line break: row 0 stays empty and the picture fills rows 1-13.
constexpr std::string_view kLogo = R"(
.------------------------.
|                        |
|  \\        //   ~~~~~  |
|   \\      //    ~~~    |
|    \\    //     ~~~~~~ |
|     \\  //      ~~     |
|      \\//       ~~~~   |
|       \/               |
|                        |
|  V A N T L E           |
|  >_ the web, as text   |
|                        |
'------------------------'
)";

// The process-wide screen, kept until the process ends.
std::unique_ptr<screen::Screen> ttyScreen;

[[noreturn]] void runMainLoop() {
  try {
    mainContext().run();
  } catch (const std::exception& e) {
    // A handler let an error escape. Its chain of operations (terminal input,
    // say) is broken now, and the user may be left in a raw-mode terminal
    // that no longer answers Ctrl+Q: end the program properly instead.
    Shutdown(Error::plain(fmt::format("Unexpected error on the main event loop: {}", e.what())));
  }
  // The loop runs out of work only if every server stopped; that is a fault.
  Shutdown(Error::plain("The main event loop stopped"));
}

}  // namespace

void MainEntry(int argc, char** argv) {
  startUp(argc, argv);
  // Every positional argument is a page to dump, whether or not it looks
  // like a request URI: the extension makes an address of it as the URL bar
  // does.
  if (!config::getString("dump").empty()) dumpEntry(config::commandLine().positional);
  const bool httpMode = config::getBool("http-server-mode");
  // What a first start can fail on is checked before the terminal changes
  // mode, so the reason stays readable on a terminal left as it was; the
  // cheap terminal check first, so Firefox is not started for nothing.
  if (!httpMode) {
    if (std::string why = terminalReason(STDIN_FILENO, STDOUT_FILENO); !why.empty()) Shutdown(Error::plain(why));
  }
  // A second service on a taken port stops here, not after its browser is up.
  if (httpMode) http::prepareHTTPService();
  firefox::launchFirefox();
  if (httpMode) {
    setHttpServerModeActive();
    http::HTTPServerStart();
  }
  ttyEntry();
}

void ttyEntry() {
  // TERM stays the user's: the screen reads it (and COLORTERM) for the
  // colour depth and titles, and Firefox inherits it unchanged.
  // Before the screen: a reason to stop goes to a terminal left as it was.
  firefox::claimInstance();
  std::unique_ptr<screen::Screen> s;
  try {
    s = std::make_unique<screen::Screen>(STDIN_FILENO, STDOUT_FILENO);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
  TTYStart(std::move(s));
}

void TTYStart(std::unique_ptr<screen::Screen> screen) {
  ttyScreen = std::move(screen);
  ui::setupScreen(*ttyScreen);
  ui::writeString(1, 0, kLogo);
  ui::writeString(0, 15,
                  fmt::format("Starting Vantle v{}, the modern text-based web browser.", config::kVersion));
  ttyScreen->show();
  if (const auto& notes = startupNotes(); !notes.empty()) {
    std::string text;
    for (const std::string& note : notes) text += (text.empty() ? "" : "; ") + note;
    ui::showHeldNotice(std::move(text));
  }
  // The waiting line is drawn from Firefox control's own thread, before the
  // main loop runs.
  firefox::setScreenWriter([](int x, int y, std::string_view text) {
    ui::writeString(x, y, text);
    ttyScreen->show();
  });
  firefox::StartFirefox();
  log::info("Starting Vantle CLI client");
  tty::readStdin();
  ui::registerMessageHandlers();
  comms::startWebSocketServer();
  runMainLoop();
}

}  // namespace vantle
