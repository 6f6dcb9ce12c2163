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

// setupLogging with the --debug flag, then loadConfig.
void Initialise(const std::vector<std::string>& startupURLs);

// 1. parses the command line (exit 2 on a bad flag or --help);
// 2. keeps the positional arguments that are request URIs;
// 3. Initialise;
// 4. `version` or `v` set: prints "1.8.3" on standard error, exits 0;
// 5. `name` or `n` set: prints "Vantle" on standard error, exits 0.
void startUp(int argc, char** argv);

}  // namespace vantle
