/*
 * Checks the command-line parser, the usage text and the exit codes. The parse test turns each
 * result into one line of text through describe and show, so a table row can state flags,
 * positional arguments or an error as a single string. The usage tests compare the printed text
 * with the settings table, which also defines the flags. Only parseCommandLine ends the process;
 * parseFlags returns errors and requests for help to its caller.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include "config/settings.h"

namespace vantle::config {
namespace {

// Text is quoted so that it cannot be confused with a number or boolean: the flag value 80 prints
// as 80, the text as "80".
std::string show(const FlagValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return "\"" + std::get<std::string>(v) + "\"";
}

// "name=value name=value | positional positional" or the error text.
std::string describe(const FlagParse& r) {
  // Help is reported before any error, and either one hides the flags read so far.
  if (r.help) return "help";
  if (!r.error.empty()) return "error: " + r.error;
  std::string out;
  // Flags are listed in the order given, repeats included, so "--time-limit=1 --time-limit=2"
  // shows both.
  for (const auto& g : r.commandLine.given) out += g.name + "=" + show(g.value) + " ";
  out += "|";
  for (const auto& p : r.commandLine.positional) out += " " + p;
  return out;
}

TEST(Flags, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Booleans and --dump take a value only after "=", while other flags also take the next
  // argument, even one that looks like a flag. The first "--" ends the flags and is dropped; a
  // second one is positional. Help stops the parse, so a bad flag after it goes unnoticed. A
  // number too large for 64 bits is reported as not an integer, while 3334 columns is an integer
  // outside the permitted range.
  const Case cases[] = {
      {{}, "|"},
      {{"--debug"}, "debug=true |"},
      {{"--debug=false"}, "debug=false |"},
      {{"--debug=0"}, "debug=false |"},
      {{"--debug=T"}, "debug=true |"},
      // A boolean never takes the next argument: "false" is positional.
      {{"--debug", "false"}, "debug=true | false"},
      {{"--time-limit=20"}, "time-limit=20 |"},
      {{"--time-limit", "20"}, "time-limit=20 |"},
      {{"--time-limit=-5"}, "time-limit=-5 |"},
      {{"--startup-url", "https://a.example/"}, "startup-url=\"https://a.example/\" |"},
      {{"--startup-url="}, "startup-url=\"\" |"},
      // The value after a text flag is taken whatever it looks like.
      {{"--firefox.path", "--debug"}, "firefox.path=\"--debug\" |"},
      {{"--firefox.path=/opt/ff=1"}, "firefox.path=\"/opt/ff=1\" |"},
      {{"https://a.example/", "--monochrome", "/b"}, "monochrome=true | https://a.example/ /b"},
      {{"--name", "--version", "--http-server-mode", "--firefox.with-gui", "--firefox.use-existing"},
       "name=true version=true http-server-mode=true firefox.with-gui=true firefox.use-existing=true |"},
      {{"--time-limit=1", "--time-limit=2"}, "time-limit=1 time-limit=2 |"},
      {{"--", "--debug", "-h"}, "| --debug -h"},
      {{"a", "--", "--", "b"}, "| a -- b"},
      {{"-"}, "| -"},

      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"a", "--help", "--bogus"}, "help"},
      {{"-v"}, "error: unknown shorthand flag: 'v' in -v"},
      {{"--bogus"}, "error: unknown flag: --bogus"},
      {{"--Debug"}, "error: unknown flag: --Debug"},
      {{"--bogus=1"}, "error: unknown flag: --bogus"},
      {{"---debug"}, "error: bad flag syntax: ---debug"},
      {{"--=x"}, "error: bad flag syntax: --=x"},
      {{"--time-limit"}, "error: flag needs an argument: --time-limit"},
      {{"--startup-url"}, "error: flag needs an argument: --startup-url"},
      {{"--time-limit=ten"}, "error: invalid argument \"ten\" for \"--time-limit\" flag: not an integer"},
      {{"--time-limit="}, "error: invalid argument \"\" for \"--time-limit\" flag: not an integer"},
      {{"--time-limit=99999999999999999999"},
       "error: invalid argument \"99999999999999999999\" for \"--time-limit\" flag: not an integer"},
      {{"--debug=yes"}, "error: invalid argument \"yes\" for \"--debug\" flag: not a boolean"},
      // --dump stands alone and never takes the next argument (the URL).
      {{"--dump", "https://a.example/"}, "dump=\"plain\" | https://a.example/"},
      {{"--dump=html", "a", "--dump=markup"}, "dump=\"html\" dump=\"markup\" | a"},
      {{"--dump=plain"}, "dump=\"plain\" |"},
      {{"--dump=pdf"}, "error: invalid argument \"pdf\" for \"--dump\" flag: not one of plain, html, markup"},
      {{"--dump="}, "error: invalid argument \"\" for \"--dump\" flag: not one of plain, html, markup"},
      {{"--columns", "80", "--dump"}, "columns=80 dump=\"plain\" |"},
      {{"--columns=0"}, "columns=0 |"},
      {{"--columns=3333"}, "columns=3333 |"},
      {{"--columns=3334"}, "error: invalid argument \"3334\" for \"--columns\" flag: not from 0 to 3333"},
      {{"--columns=-1"}, "error: invalid argument \"-1\" for \"--columns\" flag: not from 0 to 3333"},
      {{"--columns"}, "error: flag needs an argument: --columns"},
  };
  for (const Case& c : cases) {
    std::string args;
    // Brackets keep empty arguments and the bounds between arguments visible in a failure message.
    for (const auto& a : c.args) args += "[" + a + "]";
    SCOPED_TRACE(args);
    EXPECT_EQ(describe(parseFlags(c.args)), c.want);
  }
}

TEST(Flags, UsageListsEveryFlagWithHelpAndDefault) {
  std::string usage = flagUsage();
  for (const Setting& s : settingsTable()) {
    // The table also holds settings that exist only in the file, which the usage text need not
    // list.
    if (!s.isFlag()) continue;
    SCOPED_TRACE(s.key);
    // The space after the name keeps a flag from matching a longer one that starts the same way.
    auto line = usage.find("--" + std::string(s.key) + " ");
    ASSERT_NE(line, std::string::npos);
    // Cuts out the rest of that line, so help and default must stand beside their own flag and not
    // merely somewhere in the text.
    std::string text = usage.substr(line, usage.find('\n', line) - line);
    EXPECT_NE(text.find(s.flagHelp), std::string::npos) << text;
    EXPECT_NE(text.find("(default "), std::string::npos) << text;
  }
  EXPECT_NE(usage.find("--firefox.path string"), std::string::npos);
  EXPECT_NE(usage.find("(default \"firefox\")"), std::string::npos);
  EXPECT_NE(usage.find("--time-limit int"), std::string::npos);
  EXPECT_NE(usage.find("./debug.log"), std::string::npos);
}

TEST(Flags, UsageSaysWhatAUserNeedsAroundTheFlags) {
  std::string usage = flagUsage();
  // Searching backwards from position 0 can match only at the very start, so nothing may come
  // before the usage line.
  EXPECT_EQ(usage.rfind("Usage: vantle [flags] [URL...]\n", 0), 0u) << usage;
  // The newline and indent in the second part require the help flag to start a line of its own.
  for (std::string_view part : {"text-mode web browser", "\n  -h, --help ",
                                "$XDG_CONFIG_HOME/vantle/config.toml",
                                "~/.config/vantle/config.toml", "man vantle", "F1 opens its help page"}) {
    SCOPED_TRACE(part);
    EXPECT_NE(usage.find(part), std::string::npos) << usage;
  }
}

TEST(Flags, HelpTextsAreTheProgramsOwn) {
  const std::pair<std::string_view, std::string_view> help[] = {
      {"version", "Output current Vantle version"},
      {"time-limit", "Kill Vantle after the specified number of seconds"},
      {"http-server-mode", "Run as an HTTP service"},
      {"startup-url", "URL to launch at startup"},
      {"firefox.path", "Path to Firefox executable"},
      {"firefox.with-gui", "Don't use headless Firefox"},
      {"firefox.use-existing", "Whether Vantle should launch Firefox or not"},
      {"monochrome", "Start vantle in monochrome mode"},
      {"name", "Print out the name: Vantle"},
  };
  std::size_t flags = 0;
  // Each boolean adds 0 or 1, which counts the settings that are flags.
  for (const Setting& s : settingsTable()) flags += s.isFlag();
  // Nine listed texts and three others make twelve, so a flag added to the table fails here until
  // it is accounted for.
  EXPECT_EQ(flags, std::size(help) + 3);  // and debug, dump and columns, whose wording is ours
  for (auto [key, text] : help) {
    SCOPED_TRACE(key);
    const Setting* s = findSetting(key);
    // Must stop the test on failure, because the next line dereferences the pointer.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->flagHelp, text);
  }
}

TEST(FlagsDeathTest, BadFlagPrintsListAndExitsTwo) {
  // The error comes first and the full list of flags follows it.
  EXPECT_EXIT(parseCommandLine({"--bogus"}), testing::ExitedWithCode(2),
              "unknown flag: --bogus\nUsage: vantle .*--debug");
  // Asking for help also exits with 2, but the anchor requires the usage text to come first, with
  // no error before it.
  EXPECT_EXIT(parseCommandLine({"--help"}), testing::ExitedWithCode(2), "^Usage: vantle ");
}

}  // namespace
}  // namespace vantle::config
