// The Marionette client: the one TCP connection to Firefox's remote control
// on 127.0.0.1 (the port Firefox chose for Vantle's own profile, else 2828),
// over which the program opens a session, installs its
// extension, sets preferences and finally asks Firefox to quit.
//
// Each command is one frame, "<byte length>:<JSON>", where the JSON is
// [0, id, name, parameters]. No command waits for the reply to another:
// they are written back to back. Replies are read on the control thread
// as they come, logged read by read ("FF-MRNT", up to 4096 bytes each), and
// matched to their command by id only, so that a caller can learn when
// Firefox has answered (the start-up tabs wait for the preferences).
//
//   firefoxMarionette(port, limit, onSession);  // connect, greeting, session
//   installWebextension();                       // "Addon:Install"
//   setFFPreference("browser.x", "true");        // three commands
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace vantle::firefox {

// The port of a Firefox the user runs (firefox.use-existing, a named profile).
inline constexpr std::uint16_t kMarionettePort = 2828;
inline constexpr std::chrono::seconds kMarionetteConnectLimit{30};

// The bytes of one command frame. The length prefix counts bytes, not
// characters.
std::string commandFrame(std::int64_t id, std::string_view name, const boost::json::object& params);

// The chrome-context script that sets `name` to `value` on the default
// branch. `value` is inserted as script text (a text value carries its own
// quotes); `name` is always a quoted string literal, so it cannot end the
// string early whatever it holds.
std::string preferenceScript(std::string_view name, std::string_view value);

struct Preference {
  std::string name;
  std::string value;  // script literal
  bool operator==(const Preference&) const = default;
};

// Set on every extension connection before the user's own.
const std::vector<Preference>& defaultFirefoxPreferences();

// "NAME=VALUE" texts split at their first '='. Entries without '=' or with an
// empty name are logged and skipped.
std::vector<Preference> configuredPreferences(const std::vector<std::string>& entries);

// Runs on the control thread once Firefox has answered a command, with
// Marionette's error code ("" for success, "no such window", ...), or with
// "no answer" when none can come: at once on the caller's thread when the
// command could not be sent, or when the connection fails before the
// answer, so a waiter is never left waiting on a browser that is gone.
using Answered = std::function<void(std::string_view error)>;

// A preference script sent before the browser's window is there is refused
// with this, and sets nothing.
inline constexpr std::string_view kNoSuchWindow = "no such window";

// Connects to 127.0.0.1:`port`, retrying every 10 ms while the connection is
// refused. Ends the program through Shutdown after `limit`, or at once on any
// other connection error. Then logs the greeting and sends
// "WebDriver:NewSession"; `sessionAnswered` runs when it is answered, which
// Marionette does once the browser's first window is ready. Call once per
// process.
void firefoxMarionette(std::uint16_t port = kMarionettePort,
                       std::chrono::milliseconds limit = kMarionetteConnectLimit, Answered sessionAnswered = {});

// True once firefoxMarionette has connected.
bool marionetteConnected();

// Writes one command frame and starts one reply logger. Taking the id,
// writing and counting happen under one lock, so ids are unique and frames
// reach the socket whole and in id order. A failed write is logged and
// otherwise ignored; before a connection exists the command is dropped.
// Returns true when the frame was written whole. `answered` as above.
bool sendFirefoxCommand(std::string_view name, boost::json::object params = {}, Answered answered = {});

// Three commands: chrome context, `script`, content context. `answered` runs
// once all three are answered, with the script's error.
void runChromeScript(const std::string& script, Answered answered = {});

// Three commands: chrome context, the preference script, content context.
// `answered` runs once all three are answered, with the script's error.
void setFFPreference(std::string_view name, std::string_view value, Answered answered = {});

// Runs once every command of a list of preferences is answered, with those
// whose script was refused with kNoSuchWindow; all others are in force then
// (or failed for good, which only the log shows).
using PreferencesAnswered = std::function<void(std::vector<Preference> windowNotReady)>;

// Three commands per preference, all written at once, in list order.
void setPreferenceList(const std::vector<Preference>& prefs, PreferencesAnswered answered = {});

// Every default preference in table order, then `configured` ("NAME=VALUE")
// in list order, so a configured value wins over a default of the same name.
void setPreferences(const std::vector<std::string>& configured, PreferencesAnswered answered = {});

// The TMPDIR (or /tmp) path the extension archive is written to.
std::string webextensionPath();

// Writes `archive` to `path` (webextensionPath() when not given; 0644,
// replacing an earlier copy) and sends "Addon:Install" for it. File errors
// end the program through Shutdown. installWebextension() installs the
// archive built into the program as it is.
void installWebextension(std::string_view archive, const std::string& path);
void installWebextension(std::string_view archive);
void installWebextension();

// Sends "Marionette:Quit" if connected. The frame is on the socket when this
// returns true; false when there was no connection or the write failed.
bool quitFirefox();

}  // namespace vantle::firefox
