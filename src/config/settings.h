// The table of every setting: its key, type, default, where it lives and the
// text that explains it. The default config.toml, the defaults layers of the
// store, the command-line flags and vantle-schema.json are all made from it,
// so a new setting is one new row.
//
//   for (const Setting& s : settingsTable()) if (s.isFlag()) ...
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantle::config {

enum class Type { Bool, Int, Float, String, StringList };

// Where a setting's default comes from.
enum class Place {
  File,          // written into the default config.toml
  Example,       // only a commented-out example in config.toml; no default
  Programmatic,  // a built-in default outside the file (tty.keys.next-tab)
  Flag,          // a command-line flag only; its default is the flag's
  FileOnly,      // no default anywhere; a user's file may set it (v, n)
  CommandLine,   // a command-line flag that no file can set: the store holds
                 // the command line's value or the default, whatever a file
                 // says, and the file and its schema leave it out
};

using StringList = std::vector<std::string>;
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, StringList>;

struct Setting {
  std::string_view key;  // dotted, lower case
  Type type;
  Value def;             // the default, or the example for Place::Example
  Place place;
  std::string_view comment;   // config.toml comment and schema description
  std::string_view flagHelp = {};  // not empty: also a command-line flag
  std::optional<double> min = std::nullopt;  // bounds for the schema only; users' values
  std::optional<double> max = std::nullopt;  // are checked by the code that uses them
  std::span<const std::string_view> choices = {};  // the only texts allowed, if not empty
  // A text flag that may stand alone: `--name` means this value, and the
  // next argument is never taken (`--name=value` for any other).
  std::string_view bareValue = {};

  bool isFlag() const { return !flagHelp.empty(); }
  // The section path ("tty.keys") and the last name ("next-tab").
  std::string_view section() const;
  std::string_view name() const;
};

std::span<const Setting> settingsTable();
// The row for `key` (lower case), or nullptr.
const Setting* findSetting(std::string_view key);

// The version text printed by --version.
inline constexpr std::string_view kVersion = "1.8.3";

// The default config.toml: top-level keys, then [vantle], [firefox], [tty]
// and [http-server], keys in table order, each after its comment.
std::string defaultConfigText();

// The JSON Schema of config.toml (webext/assets/vantle-schema.json).
std::string configSchemaJSON();

}  // namespace vantle::config
