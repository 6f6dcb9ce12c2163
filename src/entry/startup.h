// The first steps of every start, before a run mode is chosen: the command
// line, the start-up URLs, the log, the configuration, and the answers to
// --version and --name. Kept apart from the run modes so that it links (and
// is tested) without the terminal, Firefox or the servers.
//
//   startUp(argc, argv);  // returns only when a run mode is to start
#pragma once

#include <string>
#include <vector>

namespace vantle {

// The start-up addresses the positional arguments give, in their order.
// A request URI stands as it is; other text is read as the URL bar reads it
// (config/typed_address.h: an address or a web search) and gets a note
// saying so. An argument that is blank or holds control characters is left
// out, with a note.
struct StartupAddresses {
  std::vector<std::string> urls;
  std::vector<std::string> notes;  // for the status line
};
StartupAddresses startupAddresses(const std::vector<std::string>& positional);

// The notes of the arguments of the last startUp.
const std::vector<std::string>& startupNotes();

// setupLogging with the --debug flag, then loadConfig.
void Initialise(const std::vector<std::string>& startupURLs);

// 1. parses the command line (exit 2 on a bad flag or --help);
// 2. takes the start-up addresses from the positional arguments;
// 3. Initialise;
// 4. `version` or `v` set: prints "1.8.3" on standard error, exits 0;
// 5. `name` or `n` set: prints "Vantle" on standard error, exits 0.
void startUp(int argc, char** argv);

}  // namespace vantle
