// Firefox control: finding, checking and launching Firefox, and the
// Marionette session that installs the extension, sets preferences and quits.
#pragma once

#include <string>
#include <string_view>

namespace vantle::firefox {

// Checks and launches Firefox (or waits for an existing one), connects to
// Marionette, opens a session and sends the add-on install. Returns once the
// install has been sent. Fatal problems end the program through Shutdown.
void StartFirefox();

// Sets the default and configured Firefox preferences over Marionette.
// Called on every extension connection.
void setDefaultFirefoxPreferences();

// Asks Firefox to quit (unless it is the user's own) and ends the program
// with the normal exit. Never returns.
[[noreturn]] void quitVantle();

// True while the Firefox child launched by us is running.
bool firefoxAlive();

}  // namespace vantle::firefox
