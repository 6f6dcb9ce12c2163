// Firefox control: finding, checking and launching Firefox, and the
// Marionette session that installs the extension, sets preferences and quits.
//
//   firefox::setScreenWriter(ui::writeString);   // before StartFirefox
//   firefox::StartFirefox();                     // blocks until the install is sent
//   comms::setPreferencesHook(firefox::setDefaultFirefoxPreferences);  // tabs wait for it
//   ...
//   firefox::quitVantle();                       // Ctrl+Q, last tab closed
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/shutdown.h"

namespace vantle::firefox {

// Settles what this run owns before anything is drawn or launched: the
// profile (a copy when another Vantle holds the kept one) and the bridge's
// port. Ends the program through Shutdown with a one-line reason when the
// profile is another running Vantle's and cannot be copied, or a configured
// bridge port is taken. Nothing to do with firefox.use-existing. StartFirefox
// calls it too; later calls do nothing.
void claimInstance();

// Checks and launches Firefox (or waits for an existing one), connects to
// Marionette, opens a session and sends the add-on install. Returns once the
// install has been sent. Fatal problems end the program through Shutdown.
// Also arms the time limit and routes SIGINT and SIGTERM to quitVantle.
void StartFirefox();

// The Firefox checks a first start can fail, made before the terminal is
// touched so that their reason lands on a terminal left as it was: finds the
// executable (ends the program with what to do when there is none), starts
// Firefox on a thread of its own, and asks the executable's version while
// the browser starts (ends the program, Firefox with it, when it is older
// than 57). Runs once; StartFirefox runs it when nobody has. Does nothing
// for firefox.use-existing.
void launchFirefox();

// Sets the default and configured Firefox preferences over Marionette and
// runs `inForce` once Firefox has answered every one of their commands.
// Called on every extension connection; the first connection's were sent
// when the browser became ready, and it only waits for their answers.
// Never blocks on Firefox.
void setDefaultFirefoxPreferences(std::function<void()> inForce = {});

// Asks Firefox to quit (unless it is the user's own) and ends the program
// with the normal exit, or with `end`. Never returns. Callable from any
// thread.
[[noreturn]] void quitVantle();
[[noreturn]] void quitVantle(const Error& end);

// What a quit the program did not choose (SIGINT, SIGTERM, SIGHUP, the time
// limit) ends it with: the normal exit unless set. A dump cut short must not
// look like one that finished.
void setCutShortExit(Error end);

// True while the Firefox child launched by us is running. False before the
// launch, after it has exited, and when using the user's own Firefox.
bool firefoxAlive();

// Where StartFirefox draws its waiting line (column 0, row 16). Until set, the
// line is logged instead.
void setScreenWriter(std::function<void(int x, int y, std::string_view text)> writer);

// The time-limit task: after `seconds` - 10 seconds (at once when that is not
// positive) sends "/status,Vantle will close in 10 seconds...", then after 10
// more seconds quitVantle. Runs on a thread of its own; returns at once.
void beginTimeLimit(std::int64_t seconds);

}  // namespace vantle::firefox
