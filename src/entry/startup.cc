/*
 * Takes the process from its raw arguments to a loaded configuration, and answers the version and
 * name options by exiting. startUp sorts the positional arguments into URLs and notes, keeps the
 * notes in one process-wide list and passes the URLs on to loadConfig. The notes are logged only
 * after Initialise, which sets logging up; TTYStart later reads the same list.
 */
#include "entry/startup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/config.h"
#include "config/flags.h"
#include "config/request_uri.h"
#include "config/settings.h"
#include "config/typed_address.h"
#include "base/log.h"

namespace vantle {
namespace {

[[noreturn]] void printAndExit(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  // _Exit does not promise to flush stdio, hence the explicit flush before it.
  std::_Exit(0);
}

std::vector<std::string>& notes() {
  static std::vector<std::string> n;
  return n;
}

bool hasControl(std::string_view s) {
  // Read as unsigned char, so that UTF-8 bytes from 0x80 up do not turn negative and pass for
  // control characters.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

StartupAddresses startupAddresses(const std::vector<std::string>& positional) {
  StartupAddresses out;
  for (const std::string& arg : positional) {
    if (config::isRequestURI(arg)) {
      out.urls.push_back(arg);
      continue;
    }
    const bool control = hasControl(arg);
    if (control || arg.find_first_not_of(' ') == std::string::npos) {
      // A control character would reach the search engine or the status line
      // as it is; neither can show it.
      out.notes.push_back(control ? "Ignored an argument holding control characters"
                                  : "Ignored an empty argument");
      continue;
    }
    // The extension reads the text by the same rule when it opens the tab.
    out.urls.push_back(arg);
    const config::TypedAddress typed = config::typedAddress(arg, "");
    if (typed.kind == config::TypedAddress::Kind::address) {
      out.notes.push_back("Opened \"" + arg + "\" as " + typed.url);
    } else {
      out.notes.push_back("\"" + arg + "\" is not an address: searched the web for it");
    }
  }
  return out;
}

const std::vector<std::string>& startupNotes() { return notes(); }

void Initialise(const std::vector<std::string>& startupURLs) {
  log::setupLogging(config::debugFlag());
  config::loadConfig(startupURLs);
}

void startUp(int argc, char** argv) {
  // With argc 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const config::CommandLine& cl = config::parseCommandLine(args);
  StartupAddresses addresses = startupAddresses(cl.positional);
  notes() = std::move(addresses.notes);
  Initialise(addresses.urls);
  for (const std::string& note : notes()) log::info("Start-up argument", {{"note", note}});
  if (config::getBool("version") || config::getBool("v")) printAndExit(config::kVersion);
  if (config::getBool("name") || config::getBool("n")) printAndExit("Vantle");
}

}  // namespace vantle
