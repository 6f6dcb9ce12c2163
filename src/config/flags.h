// The command line: long flags only (`--name`, `--name=value`, `--name value`),
// mixed freely with positional arguments; "--" ends the flags. The flags are
// the rows of the settings table that have help text.
//
//   auto r = parseFlags({"--debug", "https://example.org/", "--time-limit", "20"});
//   if (!r.ok()) ...            // r.error names the fault; r.help for -h/--help
//   r.commandLine.positional    // {"https://example.org/"}
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vantle::config {

using FlagValue = std::variant<bool, std::int64_t, std::string>;

struct GivenFlag {
  std::string name;  // as in the table, e.g. "firefox.path"
  FlagValue value;
};

struct CommandLine {
  std::vector<GivenFlag> given;         // in order given; a later one wins
  std::vector<std::string> positional;  // in order
};

struct FlagParse {
  CommandLine commandLine;
  bool help = false;   // -h, --help
  std::string error;   // "unknown flag: --foo", ... ; empty when none
  bool ok() const { return !help && error.empty(); }
};

// Parses the arguments after the program name. Never exits.
FlagParse parseFlags(const std::vector<std::string>& args);

// The help text: synopsis, one line per flag with its type, help text and
// default, then where the configuration file lives.
std::string flagUsage();

// Parses the process's command line and keeps it for the settings store and
// the accessors below. On an error, or -h/--help, prints the message and the
// flag list on standard error and exits with status 2.
const CommandLine& parseCommandLine(const std::vector<std::string>& args);

// The command line kept by parseCommandLine (empty before it).
const CommandLine& commandLine();

// `debug` and `time-limit` are read from the command line only: the settings
// store and config.toml do not change them.
bool debugFlag();
std::int64_t timeLimitSeconds();

}  // namespace vantle::config
