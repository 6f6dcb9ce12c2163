// Test-only ways to build the settings store without touching the user's
// files. Not for use by the program itself.
//
//   ASSERT_EQ(config::loadForTest("[firefox]\npath = \"/opt/ff\"\n"), "");
//   config::getString("firefox.path");  // "/opt/ff"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantle::config {

// Builds the store as loadConfig does, from the default configuration merged
// with `userToml` and the flags parsed from `args` (arguments after the
// program name; positional ones that are request URIs become `validurl`).
// Returns "" on success, else the reason (a TOML or flag error); the store is
// left as it was on failure. Not thread-safe: call before readers start.
std::string loadForTest(std::string_view userToml, const std::vector<std::string>& args = {});

}  // namespace vantle::config
