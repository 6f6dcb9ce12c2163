// Runs a command line and returns its output.
#pragma once

#include <string>
#include <string_view>

namespace vantle {

// Splits `command` at runs of white space (no quoting), runs the first word
// from the search path with the rest as arguments, and returns standard output
// and standard error together, trimmed at both ends. If it cannot start or
// exits non-zero, ends the program through Shutdown with
// "Vantle tried to run `%s` but failed with: %s, err: %w".
std::string Shell(std::string_view command);

}  // namespace vantle
