#include "entry/startup.h"

#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "config/flags.h"
#include "config/request_uri.h"
#include "config/settings.h"
#include "base/log.h"

namespace vantle {
namespace {

[[noreturn]] void printAndExit(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

void Initialise(const std::vector<std::string>& startupURLs) {
  log::setupLogging(config::debugFlag());
  config::loadConfig(startupURLs);
}

void startUp(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const config::CommandLine& cl = config::parseCommandLine(args);
  Initialise(config::filterRequestURIs(cl.positional));
  if (config::getBool("version") || config::getBool("v")) printAndExit(config::kVersion);
  if (config::getBool("name") || config::getBool("n")) printAndExit("Vantle");
}

}  // namespace vantle
