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

// The whole store as JSON for "/config": nested objects per section, keys in
// lower case and sorted, '<' '>' '&' escaped as \u003c \u003e \u0026.
std::string settingsJSON();

// The configuration directory with its trailing '/', created with the default
// config.toml when missing.
std::string getConfigDir();
// The program's own Firefox profile directory, created when missing.
std::string getFirefoxProfilePath();

}  // namespace vantle::config
