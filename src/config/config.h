// The settings store: built-in defaults, the user's config.toml and the
// command-line flags, answered by typed look-ups on dotted, case-insensitive
// keys. Built once at start-up, read freely afterwards from any thread.
//
//   config::getInt("vantle.websocket-port");      // 3334
//   config::getString("firefox.path");            // "firefox"
//   config::getStringList("tty.keys.next-tab");   // {"\x1c", "28", "2"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace vantle::config {

// Look-ups convert between types: an integer read as text gives its decimal
// form, "true" read as a boolean gives true, "30" read as an integer gives 30.
// A missing key or an unconvertible value gives false / 0 / "" / {}.
bool getBool(std::string_view key);
std::int64_t getInt(std::string_view key);
double getFloat(std::string_view key);
std::string getString(std::string_view key);
std::vector<std::string> getStringList(std::string_view key);
bool has(std::string_view key);

// A run mode that borrows another's machinery (the dump renders as the HTTP
// service does) sets what that needs here, over every layer. Start-up only:
// before other threads read the store.
void setRunValue(std::string_view key, const Value& value);

// The whole store as JSON for "/config": nested objects per section, keys in
// lower case and sorted, '<' '>' '&' escaped as \u003c \u003e \u0026.
std::string settingsJSON();

// The configuration directory with its trailing '/', created with the default
// config.toml when missing: $XDG_CONFIG_HOME/vantle/ when that variable is set
// and not empty, else $HOME/.config/vantle/. Ends the program through Shutdown
// when the file cannot be created.
std::string getConfigDir();
// The configuration file's path, as getConfigDir names it, without creating
// anything (for messages).
std::string configFilePath();
// Writes the default config.toml into `dir` (which ends with '/') when no
// config.toml is there. An existing file is never touched.
void ensureConfigFile(const std::string& dir);
// The program's own Firefox profile directory, created when missing.
std::string getFirefoxProfilePath();

// Builds the store from the flags kept by parseCommandLine (flags.h), the
// default configuration, the user's config.toml and the start-up URLs. Called
// once at start-up, before other threads read the store. A config.toml that
// cannot be read or parsed prints "Config file error: <reason> " on standard
// error and exits with status 2.
void loadConfig(const std::vector<std::string>& startupURLs);

}  // namespace vantle::config
