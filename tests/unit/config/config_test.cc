/*
 * Covers the settings store, the generated default file and schema, and the place where the
 * configuration lives. Store tests pass TOML text and arguments to loadForTest, which returns an
 * error text or an empty string, and then read the result through the typed look-ups. Location
 * tests work on real files below a temporary home directory. Errors that end the program are
 * observed from a child process by exit code and message.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "config/settings.h"
#include "config/testing.h"
#include "support/files.h"

namespace vantle::config {
namespace {

namespace fs = std::filesystem;

using ::vantle::testsupport::readFile;

// Replaces whatever the file held. The stream closes on return, so the text can be read back at
// once.
void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh directory, removed afterwards, with XDG_CONFIG_HOME and HOME
// pointed into it so nothing touches the real user's files.
class TempEnv : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantle-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Both variables are recorded before either is changed, since TearDown can only put back what
    // was saved here.
    saveEnv("XDG_CONFIG_HOME");
    saveEnv("HOME");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      // A variable that was unset is unset again, which differs from setting it to an empty text.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root_);
  }
  void saveEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // The value is copied at once because a later setenv may invalidate the pointer from getenv.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A flag given on the command line beats the file, the file beats the defaults, and a flag's own
// default comes last. For startup-url that means the flag's address, then the file's, then the
// default from the table. Keys match in any case.
TEST(Store, MergeAndPrecedence) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> args;
    std::string key;
    std::string want;  // read as text
  };
  // Taken from the table so that the expected value follows a change of the default.
  const std::string defaultURL = std::get<std::string>(findSetting("startup-url")->def);
  // Sections merge key by key: a file with only firefox.path leaves firefox.profile and
  // http-server.port at their defaults. A plain value cannot replace a section, but a table can
  // replace a plain value, and startup-url then reads as empty text. Lists are replaced whole. In
  // the row with "--dump", "x" the x is a positional argument, so dump is "plain".
  const Case cases[] = {
      {"no file keeps defaults", "", {}, "firefox.profile", "vantle-default"},
      {"only path given: path", "[firefox]\npath = \"/opt/ff\"\n", {}, "firefox.path", "/opt/ff"},
      {"only path given: profile kept", "[firefox]\npath = \"/opt/ff\"\n", {}, "firefox.profile",
       "vantle-default"},
      {"only path given: with-gui kept", "[firefox]\npath = \"/opt/ff\"\n", {}, "firefox.with-gui",
       "false"},
      {"only path given: other sections kept", "[firefox]\npath = \"/opt/ff\"\n", {},
       "http-server.port", "4333"},
      {"other case honoured", "[Firefox]\nPath = \"/opt/ff\"\n", {}, "firefox.path", "/opt/ff"},
      {"look-up in other case", "", {}, "FireFox.PROFILE", "vantle-default"},
      {"dotted keys in the file", "firefox.path = \"/opt/ff\"\n", {}, "firefox.path", "/opt/ff"},
      {"flag default when nothing else", "", {}, "monochrome", "false"},
      {"file beats flag default", "startup-url = \"https://file.example/\"\n", {}, "startup-url",
       "https://file.example/"},
      {"default text beats flag default", "", {}, "startup-url", defaultURL},
      {"flag given beats file", "startup-url = \"https://file.example/\"\n",
       {"--startup-url=https://flag.example/"}, "startup-url", "https://flag.example/"},
      {"flag given beats file in a section", "[firefox]\npath = \"/opt/ff\"\n",
       {"--firefox.path", "/usr/bin/ff"}, "firefox.path", "/usr/bin/ff"},
      {"boolean flag given beats file", "[firefox]\nwith-gui = true\n", {"--firefox.with-gui=false"},
       "firefox.with-gui", "false"},
      {"file switches a flag on", "monochrome = true\n", {}, "monochrome", "true"},
      {"v only from the file", "v = true\n", {}, "v", "true"},
      {"v absent by default", "", {}, "v", ""},
      {"next-tab default", "", {}, "tty.keys.next-tab", "\x1c 28 2"},
      {"next-tab from the file", "[tty.keys]\nnext-tab = [\"\\u0014\", \"20\", \"2\"]\n", {},
       "tty.keys.next-tab", "\x14 20 2"},
      {"next-tab file keeps tty defaults", "[tty.keys]\nnext-tab = [\"a\", \"97\", \"0\"]\n", {},
       "tty.small_pixel_frame_rate", "250"},
      {"type replaced by the file", "[vantle]\nwebsocket-port = \"4000\"\n", {},
       "vantle.websocket-port", "4000"},
      {"plain value does not replace a section", "firefox = \"nope\"\n", {}, "firefox.path",
       "firefox"},
      {"table replaces a plain value", "[startup-url]\nx = 1\n", {}, "startup-url", ""},
      {"unknown keys kept", "[extra]\nthing = 5\n", {}, "extra.thing", "5"},
      {"start-up URLs", "", {"example.com", "https://a.example/", "/b"}, "validurl",
       "https://a.example/ /b"},
      {"preferences absent by default", "", {}, "firefox.preferences", ""},
      {"own http settings", "", {}, "http-server.trusted-proxies", "127.0.0.1 ::1"},
      // A file that set dump would make every start, the HTTP service's too, a dump.
      {"dump not from the file", "dump = \"plain\"\ncolumns = 40\n", {}, "dump", ""},
      {"columns not from the file", "dump = \"plain\"\ncolumns = 40\n", {}, "columns", "0"},
      {"dump from the flag", "dump = \"html\"\n", {"--dump", "x"}, "dump", "plain"},
      {"columns from the flag", "columns = 40\n", {"--columns=120"}, "columns", "120"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(loadForTest(c.file, c.args), "");
    std::string got;
    // These keys hold lists, so they are read as such and joined with single spaces: the default
    // next-tab becomes "\x1c 28 2".
    if (c.key == "tty.keys.next-tab" || c.key == "validurl" || c.key == "firefox.preferences" ||
        c.key == "http-server.trusted-proxies") {
      for (const auto& s : getStringList(c.key)) got += (got.empty() ? "" : " ") + s;
    } else {
      got = getString(c.key);
    }
    EXPECT_EQ(got, c.want);
  }
}

// Values set while running lie above both the file and the flags: the file says 80 columns, the
// run value 120 wins.
TEST(Store, RunValuesWinOverEveryLayer) {
  ASSERT_EQ(loadForTest("[http-server]\ncolumns = 80\n", {"--http-server-mode=false", "https://a.example/"}), "");
  setRunValue("http-server-mode", true);
  setRunValue("http-server.columns", std::int64_t{120});
  // An empty list still counts as a value and hides the address from the command line.
  setRunValue("validurl", StringList{});
  EXPECT_TRUE(getBool("http-server-mode"));
  EXPECT_EQ(getInt("http-server.columns"), 120);
  EXPECT_EQ(getInt("http-server.rows"), 30);  // the rest of the section stays
  EXPECT_TRUE(getStringList("validurl").empty());
  // The JSON output shows the run values too, not just the loaded layers.
  EXPECT_NE(settingsJSON().find("\"columns\":120"), std::string::npos);
}

// Each look-up converts instead of failing, and falls back to false, zero or empty text. "30.0"
// reads as the integer 30, but "0.25" reads as 0. The number 1e300 does not fit 64 bits and also
// gives 0. Text is true only for some words, so "30" is false while the number 7 is true.
TEST(Store, TypedLookUpsConvert) {
  ASSERT_EQ(loadForTest(R"(
text_int = "30"
text_float_int = "30.0"
text_true = "true"
text_one = "1"
text_words = "a b  c"
text_float = "0.25"
text_bad = "thirty"
int = 7
zero = 0
float = 2.75
huge = 1e300
nan = nan
yes = true
list = ["x", 2, true]
[tab]
k = 1
)"),
            "");
  // One key with the result expected from each of the four look-ups, in the order getBool, getInt,
  // getFloat, getString.
  struct Case {
    std::string key;
    bool b;
    std::int64_t i;
    double f;
    std::string s;
  };
  const Case cases[] = {
      {"text_int", false, 30, 30, "30"},
      {"text_float_int", false, 30, 30, "30.0"},
      {"text_true", true, 0, 0, "true"},
      {"text_one", true, 1, 1, "1"},
      {"text_float", false, 0, 0.25, "0.25"},
      {"text_bad", false, 0, 0, "thirty"},
      {"int", true, 7, 7, "7"},
      {"zero", false, 0, 0, "0"},
      {"float", true, 2, 2.75, "2.75"},
      {"huge", true, 0, 1e300, "1e+300"},
      {"yes", true, 1, 1, "true"},
      {"tab", false, 0, 0, ""},
      {"missing", false, 0, 0, ""},
      {"int.below", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(getBool(c.key), c.b);
    EXPECT_EQ(getInt(c.key), c.i);
    EXPECT_DOUBLE_EQ(getFloat(c.key), c.f);
    EXPECT_EQ(getString(c.key), c.s);
  }
  // Kept out of the table because a NaN never compares equal, so the float check there would fail.
  EXPECT_EQ(getInt("nan"), 0);
  EXPECT_EQ(getStringList("list"), (std::vector<std::string>{"x", "2", "true"}));
  // A run of spaces separates just once, so "b  c" gives no empty entry.
  EXPECT_EQ(getStringList("text_words"), (std::vector<std::string>{"a", "b", "c"}));
  // A number is not turned into a list of one.
  EXPECT_TRUE(getStringList("int").empty());
  EXPECT_TRUE(has("tab.k"));
  EXPECT_FALSE(has("tab.x"));
}

TEST(Store, BadTextIsRefusedAndStoreKept) {
  ASSERT_EQ(loadForTest("startup-url = \"https://kept.example/\"\n"), "");
  // The first three are errors to the TOML parser. The last two are valid TOML, where case
  // matters, but their keys would become one key once case is ignored.
  const std::pair<std::string, std::string> bad[] = {
      {"[firefox\npath = 1\n", "While parsing config: "},
      {"a = \n", "While parsing config: "},
      {"a = 1\na = 2\n", "While parsing config: "},
      {"[firefox]\nPath = \"a\"\npath = \"b\"\n", "differ only in case"},
      {"Startup-URL = 1\nstartup-url = 2\n", "differ only in case"},
  };
  for (const auto& [text, want] : bad) {
    SCOPED_TRACE(text);
    std::string err = loadForTest(text);
    EXPECT_NE(err.find(want), std::string::npos) << err;
  }
  // None of the failed loads above replaced the values from the first one.
  EXPECT_EQ(getString("startup-url"), "https://kept.example/");
  // Here a bad flag comes back as an error text, whereas parseCommandLine ends the process.
  EXPECT_NE(loadForTest("", {"--bogus"}), "");
}

// The file header's markup, the flag and the start-up address must all come out in one JSON text,
// with keys from the file in lower case: [Zeta] appears as "zeta".
TEST(Store, SettingsJSONIsSortedEscapedAndComplete) {
  ASSERT_EQ(loadForTest("[http-server]\nheader = \"<b>A & B</b>\"\n\n[Zeta]\nalpha = 1\n",
                        {"--time-limit=5", "https://a.example/?x=1&y=2"}),
            "");
  std::string text = settingsJSON();
  EXPECT_NE(text.find(R"("header":"\u003cb\u003eA \u0026 B\u003c/b\u003e")"), std::string::npos);
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
  EXPECT_NE(text.find(R"("next-tab":["\u001c","28","2"])"), std::string::npos);
  EXPECT_NE(text.find(R"("validurl":["https://a.example/?x=1\u0026y=2"])"), std::string::npos);

  boost::json::value tree = boost::json::parse(text);
  // Keys sorted at every level, all in lower case.
  std::function<void(const boost::json::value&, const std::string&)> check =
      [&](const boost::json::value& v, const std::string& path) {
        // Plain values and arrays end the recursion.
        if (!v.is_object()) return;
        std::string prev;
        // A Boost.JSON object iterates in insertion order, so this sees the keys as the text lists
        // them. The strict comparison also rules out an empty or repeated key.
        for (const auto& kv : v.get_object()) {
          std::string key(kv.key());
          SCOPED_TRACE(path + "." + key);
          EXPECT_LT(prev, key);
          EXPECT_EQ(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
          prev = key;
          check(kv.value(), path + "." + key);
        }
      };
  check(tree, "");

  const auto& root = tree.as_object();
  // Flags appear even when neither the file nor the command line sets them.
  for (std::string_view flag : {"version", "debug", "time-limit", "http-server-mode", "startup-url",
                                "monochrome", "name", "validurl"}) {
    SCOPED_TRACE(flag);
    EXPECT_TRUE(root.contains(flag));
  }
  for (std::string_view key : {"path", "with-gui", "use-existing", "profile"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(root.at("firefox").as_object().contains(key));
  }
  // The typed accessor also demands that the flag was written as a number and not as text.
  EXPECT_EQ(root.at("time-limit").as_int64(), 5);
  EXPECT_EQ(root.at("zeta").at("alpha").as_int64(), 1);
  EXPECT_DOUBLE_EQ(root.at("http-server").at("jpeg_compression").as_double(), 0.9);
  EXPECT_TRUE(root.at("tty").at("keys").at("next-tab").is_array());
}

TEST(DefaultFile, LayoutFollowsTheTable) {
  std::string text = defaultConfigText();
  toml::table t = toml::parse(text);

  // Sections in order, top-level keys before the first.
  std::vector<std::string> headers;
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  for (const auto& l : all) {
    // Only a bracket in the first column counts, so a commented-out line with a list is not taken
    // for a header.
    if (!l.empty() && l[0] == '[') headers.push_back(l);
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"[vantle]", "[firefox]", "[tty]", "[http-server]"}));

  // Every file key present with its default, after a comment, in table order.
  std::size_t last = 0;
  for (const Setting& s : settingsTable()) {
    SCOPED_TRACE(s.key);
    std::string key(s.key);
    bool present = static_cast<bool>(t.at_path(key));
    // Works both ways: keys that belong in the file must be there, and the others must not.
    EXPECT_EQ(present, s.place == Place::File);
    if (s.place != Place::File) continue;
    std::string section = std::string(s.section());
    // The search starts at the section's header so that a key of the same name in an earlier
    // section is not found. The newline and the " = " exclude longer names and commented-out
    // lines.
    std::size_t at = text.find("\n" + std::string(s.name()) + " = ",
                               section.empty() ? 0 : text.find("[" + section + "]"));
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last);
    last = at;
    // The match begins at the newline that ends the line above, so searching back from one before
    // it finds where that line starts. If it is the first line of the file, the result is npos,
    // and adding one wraps to 0, which is still right.
    std::size_t prevLineStart = text.rfind('\n', at - 1);
    EXPECT_EQ(text.substr(prevLineStart + 1, 2), "# ");
  }
  // A setting without a default is shown only as a commented-out example, and next-tab is not
  // mentioned at all.
  EXPECT_NE(text.find("# preferences = ["), std::string::npos);
  EXPECT_EQ(text.find("next-tab"), std::string::npos);
  EXPECT_EQ(t["firefox"]["path"].value<std::string>(), "firefox");
  EXPECT_EQ(t["vantle"]["websocket-port"].value<std::int64_t>(), 0);
  EXPECT_EQ(t["http-server"]["jpeg_compression"].value<double>(), 0.9);
  EXPECT_EQ(t["mobile_user_agent"].value<std::string>(),
            "Mozilla/5.0 (Android 7.0; Mobile; rv:54.0) Gecko/58.0 Firefox/58.0");
  EXPECT_EQ(t["http-server"]["rate-limit"].value<std::string>(), "100000000-M");
}

TEST(DefaultFile, SchemaFileMatchesTheTable) {
  // Regenerate with: cmake --build <dir> --target vantle_schema_update
  EXPECT_EQ(readFile(VANTLE_SCHEMA_PATH), configSchemaJSON());
  auto schema = boost::json::parse(configSchemaJSON());
  const auto& props = schema.at("properties");
  // The schema does describe next-tab, although the default file leaves it out, and limits it to
  // three entries.
  EXPECT_EQ(props.at("tty").at("properties").at("keys").at("properties").at("next-tab").at("maxItems"),
            3);
  EXPECT_EQ(props.at("http-server").at("properties").at("port").at("default"), 4333);
  EXPECT_TRUE(props.as_object().contains("v"));
  // With no default in the table, the property is listed without one.
  EXPECT_FALSE(props.at("firefox").at("properties").at("preferences").as_object().contains("default"));
}

using Locations = TempEnv;

TEST_F(Locations, XdgConfigHomeThenHome) {
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  // The look-up has side effects: it creates the directory and the default file, and the path it
  // returns ends in a slash.
  EXPECT_EQ(getConfigDir(), (root_ / "xdg").string() + "/vantle/");
  EXPECT_TRUE(fs::exists(root_ / "xdg/vantle/config.toml"));
  EXPECT_EQ(getFirefoxProfilePath(), (root_ / "xdg").string() + "/vantle/firefox_profile");
  EXPECT_TRUE(fs::is_directory(root_ / "xdg/vantle/firefox_profile"));

  // Set but empty counts as unset.
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // The fixture never creates this home directory, so the missing parents have to be made as well.
  EXPECT_EQ(getConfigDir(), (root_ / "home").string() + "/.config/vantle/");
  EXPECT_TRUE(fs::exists(root_ / "home/.config/vantle/config.toml"));

  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(getConfigDir(), (root_ / "home").string() + "/.config/vantle/");
}

TEST_F(Locations, DefaultFileWrittenOnceNeverOverwritten) {
  std::string dir = getConfigDir();
  fs::path file = fs::path(dir) / "config.toml";
  EXPECT_EQ(readFile(file), defaultConfigText());
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back straight away. With a
  // mask of 022 the file must have mode 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  writeFile(file, "startup-url = \"https://mine.example/\"\n");
  // Both ways to the file are tried, and each must leave existing contents alone.
  getConfigDir();
  ensureConfigFile(dir);
  EXPECT_EQ(readFile(file), "startup-url = \"https://mine.example/\"\n");

  // An empty file is the user's too.
  writeFile(file, "");
  getConfigDir();
  EXPECT_EQ(readFile(file), "");
}

TEST_F(Locations, LoadConfigReadsTheUsersFile) {
  std::string dir = getConfigDir();
  writeFile(fs::path(dir) / "config.toml", "[FIREFOX]\nPROFILE = \"work\"\n");
  // Finds the same directory again through HOME, then adds the argument as a start-up address.
  loadConfig({"/start"});
  EXPECT_EQ(getString("firefox.profile"), "work");
  EXPECT_EQ(getString("firefox.path"), "firefox");
  EXPECT_EQ(getStringList("validURL"), std::vector<std::string>{"/start"});
}

using LocationsDeathTest = TempEnv;

TEST_F(LocationsDeathTest, SyntaxErrorEndsWithConfigFileError) {
  // Creates the directory with a valid file, which is then overwritten with the broken one.
  std::string dir = getConfigDir();
  writeFile(fs::path(dir) / "config.toml", "[firefox\n");
  // The header "[firefox" is eight characters long and lacks its bracket, so the error is at
  // column 9. The closing anchor allows no output after the message.
  EXPECT_EXIT(loadConfig({}), testing::ExitedWithCode(2), "\nConfig file error: While parsing config: .*\\(line 1, column 9\\) \n$");
}

TEST_F(LocationsDeathTest, UnreadableFileEndsWithConfigFileError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string dir = getConfigDir();
  fs::path file = fs::path(dir) / "config.toml";
  // The file exists but cannot be opened, so the message says "open" and the default is not used
  // in its place.
  fs::permissions(file, fs::perms::none);
  EXPECT_EXIT(loadConfig({}), testing::ExitedWithCode(2), "\nConfig file error: open .*config.toml: ");
}

TEST_F(LocationsDeathTest, DirectoryInPlaceOfTheFileEndsWithConfigFileError) {
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  fs::create_directories(root_ / "xdg/vantle/config.toml");
  // A directory can be opened for reading on Linux and fails at the first read, hence "read" where
  // the test above has "open".
  EXPECT_EXIT(loadConfig({}), testing::ExitedWithCode(2), "\nConfig file error: read .*config.toml: ");
}

TEST_F(LocationsDeathTest, UncreatableDirectoryShutsDown) {
  // Nothing can be made under /proc, not even by root.
  ::setenv("XDG_CONFIG_HOME", "/proc/vantle-test-nowhere", 1);
  // This ends with 1 and a log line, unlike the code 2 of a faulty file, and the message tells the
  // user which variable to set.
  EXPECT_EXIT(getConfigDir(), testing::ExitedWithCode(1),
              "level=ERROR msg=\"shutting down\" error=\"cannot create the configuration directory "
              "/proc/vantle-test-nowhere/vantle/: .*set XDG_CONFIG_HOME to a directory you can write to");
}

}  // namespace
}  // namespace vantle::config
