// The Marionette client against a real TCP peer on 127.0.0.1:2828: the bytes
// of each frame, message ids, the preference commands, the add-on install,
// and quitting (in a child process, since quitting ends the process).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "config/testing.h"
#include "base/log.h"
#include "firefox/firefox.h"
#include "firefox/marionette.h"
#include "unit/firefox/marionette_peer.h"
#include "support/files.h"

// Declared here for startProbe, which hands it to posix_spawn so that the child gets this
// process's environment.
extern char** environ;

namespace vantle::firefox {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::MarionettePeer;

// 50 bytes long. SetUpTestSuite sends it behind a computed length prefix, and
// GreetingIsLoggedAsReply looks for that same "50:" in the log, so a change of this text must be
// carried over there.
const std::string kGreeting = R"({"applicationType":"gecko","marionetteProtocol":3})";

using ::vantle::testsupport::readFile;

// A command frame taken apart: the wire form is [0,id,name,params], and the leading 0 is checked
// by parseCommand but not kept.
struct Command {
  std::int64_t id = -1;
  std::string name;
  json::object params;
};

// Takes the JSON text without its length prefix, as readFrame returns it. The first element must
// be 0, which marks a command; the replies built by replyFrame start with 1 instead.
Command parseCommand(const std::string& text) {
  json::array a = json::parse(text).as_array();
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].as_int64(), 0);
  return {a[1].as_int64(), std::string(a[2].as_string()), a[3].as_object()};
}

// The prefix is the length in bytes of the JSON after the colon. In the third case the text has 27
// characters, but "é" adds one extra byte and "✓" two, so the prefix is 30. That case also carries
// "%d:%s", which must arrive as plain text and not be taken as a format.
TEST(CommandFrame, LengthPrefixCountsBytes) {
  struct Case {
    std::int64_t id;
    std::string name;
    boost::json::object params;
    std::string expected;
  } cases[] = {
      {0, "WebDriver:NewSession", {}, R"(31:[0,0,"WebDriver:NewSession",{}])"},
      {7, "Marionette:SetContext", {{"value", "chrome"}}, R"(48:[0,7,"Marionette:SetContext",{"value":"chrome"}])"},
      // "é" and "✓" are two and three bytes.
      {12, "X", {{"v", "%d:%s é✓"}}, "30:[0,12,\"X\",{\"v\":\"%d:%s é✓\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string frame = commandFrame(c.id, c.name, c.params);
    EXPECT_EQ(frame, c.expected);
    // The prefix holds digits alone, so the first colon ends it even though the JSON has colons of
    // its own.
    auto colon = frame.find(':');
    ASSERT_NE(colon, std::string::npos);
    // Checks the prefix against the frame's real size, so a miscounted literal in the table above
    // cannot hide a wrong length.
    EXPECT_EQ(std::stoul(frame.substr(0, colon)), frame.size() - colon - 1);
  }
}

// The name goes into the script as an escaped string literal, the value as script source. A string
// value therefore brings its own quotes, as 'localhost' does, while 172800 stays a bare number.
TEST(PreferenceScript, ValueIsScriptNameIsLiteral) {
  // Compared byte for byte, tabs, spaces and line breaks included, so re-indenting the script in
  // the client fails this test.
  const std::string head =
      "\n\t\tconst { Preferences } = ChromeUtils.importESModule(\"resource://gre/modules/Preferences.sys.mjs\");"
      "\n\t\tconst prefs = new Preferences({defaultBranch: \"root\"});"
      "\n    prefs.set(";
  struct Case {
    std::string name, value, tail;
  } cases[] = {
      {"browser.reader.detectedFirstArticle", "true", R"("browser.reader.detectedFirstArticle", true);)"},
      {"network.proxy.http", "'localhost'", R"("network.proxy.http", 'localhost');)"},
      {"a", "172800", R"("a", 172800);)"},
      // A name cannot close its string: quotes, backslashes and line breaks
      // stay inside the literal.
      {R"(x", 1); evil("y)", "1", R"("x\", 1); evil(\"y", 1);)"},
      {"a\\", "1", R"("a\\", 1);)"},
      {"a\nb", "1", R"("a\nb", 1);)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferenceScript(c.name, c.value), head + c.tail);
  }
}

// Only the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c". Entries with no
// "=" or with an empty name are dropped, but an empty value is kept. The order of the remaining
// entries is unchanged.
TEST(ConfiguredPreferences, SplitAtFirstEquals) {
  std::vector<std::string> entries{"network.proxy.type=1", "a=b=c", "no-equals", "=1", "empty=", "s='x=y'"};
  std::vector<Preference> expected{{"network.proxy.type", "1"}, {"a", "b=c"}, {"empty", ""}, {"s", "'x=y'"}};
  EXPECT_EQ(configuredPreferences(entries), expected);
}

// Other tests count on this size: each preference takes three commands, so the defaults alone are
// 33 frames, 36 with one configured preference and 39 with two. Adding a default means changing
// those numbers too.
TEST(DefaultPreferences, ElevenEntries) {
  const auto& table = defaultFirefoxPreferences();
  ASSERT_EQ(table.size(), 11u);
  EXPECT_EQ(table[0], (Preference{"startup.homepage_welcome_url.additional", "''"}));
  EXPECT_EQ(table[4], (Preference{"urlclassifier.updateinterval", "172800"}));
}

// One connection for the whole suite, as in the program: the client connects
// once per process.
class MarionetteClient : public ::testing::Test {
 protected:
  // The working directory changes before logging is set up, because GreetingIsLoggedAsReply reads
  // debug.log from this directory.
  static void SetUpTestSuite() {
    // The process id in the name keeps test runs at the same time out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("vantle-mrnt-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    fs::current_path(*dir_);
    log::setupLogging(true);

    peer_ = new MarionettePeer(kMarionettePort);
    ASSERT_TRUE(peer_->listening()) << "port 2828 is taken";
    // Connecting runs on its own thread while this one waits in accept. The join comes before the
    // greeting is sent, so firefoxMarionette must return without waiting for Firefox to speak.
    std::thread connect([] { firefoxMarionette(); });
    ASSERT_TRUE(peer_->accept());
    connect.join();
    peer_->stopListening();
    ASSERT_TRUE(peer_->send(std::to_string(kGreeting.size()) + ":" + kGreeting));
    // Exactly the first frame's bytes, prefix included.
    auto first = peer_->readBytes(std::string(R"(31:[0,0,"WebDriver:NewSession",{}])").size());
    // A time-out becomes an empty string, which FirstFrameIsNewSessionWithIdZero then reports as a
    // mismatch.
    first_ = new std::string(first.value_or(""));
  }
  // The process leaves the directory before it is removed, so that it does not stay in a working
  // directory that no longer exists.
  static void TearDownTestSuite() {
    delete peer_;
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(*dir_);
  }

  // Returns fewer than `n` commands when a frame is missing, so callers assert the size before
  // they index. It stops at the first gap, since waiting out the time limit for each remaining
  // frame would only delay the failure.
  std::vector<Command> readCommands(std::size_t n) {
    std::vector<Command> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto frame = peer_->readFrame();
      if (!frame) {
        ADD_FAILURE() << "frame " << i << " of " << n << " missing";
        break;
      }
      out.push_back(parseCommand(*frame));
    }
    return out;
  }

  // Shared by all tests of the suite, and so is the byte stream behind peer_. Each test has to
  // read every frame it causes; one left unread would be taken by the next test as its own first
  // command.
  static inline fs::path* dir_ = nullptr;
  static inline MarionettePeer* peer_ = nullptr;
  static inline std::string* first_ = nullptr;
};

TEST_F(MarionetteClient, FirstFrameIsNewSessionWithIdZero) {
  EXPECT_EQ(*first_, R"(31:[0,0,"WebDriver:NewSession",{}])");
  EXPECT_TRUE(marionetteConnected());
}

TEST_F(MarionetteClient, GreetingIsLoggedAsReply) {
  // The reply logger runs on its own thread; wait for its record.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The file is read again in full on each pass, until the reply record shows up or ten seconds
  // are over. The final check then prints the whole log if the text differs.
  std::string log;
  while (std::chrono::steady_clock::now() < deadline) {
    log = readFile(*dir_ / "debug.log");
    if (log.find("msg=FF-MRNT") != std::string::npos) break;
    std::this_thread::yield();
  }
  // The logged buffer includes the length prefix, and its quotes are escaped because the buffer is
  // itself a quoted field.
  EXPECT_NE(log.find("msg=FF-MRNT buffer=\"50:{\\\"applicationType\\\":\\\"gecko\\\""), std::string::npos) << log;
}

TEST_F(MarionetteClient, PreferencesAreThreeCommandsEachInOrder) {
  // The value mixes a percent sign, a further "=" and multi-byte characters, each of which must
  // reach the script unchanged.
  const std::string text = "'50% off: ümlaut ✓ a=b'";
  setPreferences({"vantle.test.text=" + text, "browser.startup.page=3", "skipped-without-equals"});
  // Eleven defaults and two configured preferences make 13, times three commands each. The entry
  // without "=" must add none.
  auto commands = readCommands(39);
  ASSERT_EQ(commands.size(), 39u);
  // Ids are compared relative to the first one, because the connection is shared and earlier tests
  // may have used up some.
  std::int64_t firstId = commands[0].id;
  std::vector<std::string> names;
  for (const auto& pref : defaultFirefoxPreferences()) names.push_back(pref.name);
  names.push_back("vantle.test.text");
  names.push_back("browser.startup.page");
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = commands[i];
    EXPECT_EQ(c.id, firstId + static_cast<std::int64_t>(i));
    // Three commands belong to one preference: i / 3 picks the preference and i % 3 the step. For
    // i = 34 that is names[11], "vantle.test.text", at step 1, its script; 37 is likewise the
    // script of names[12].
    const std::string& pref = names[i / 3];
    switch (i % 3) {
      case 0:
        EXPECT_EQ(c.name, "Marionette:SetContext");
        EXPECT_EQ(c.params, (json::object{{"value", "chrome"}}));
        break;
      case 1:
        EXPECT_EQ(c.name, "WebDriver:ExecuteScript");
        // Only the name is checked here, for defaults and configured ones alike. The values of the
        // two configured preferences are checked after the loop.
        EXPECT_NE(std::string(c.params.at("script").as_string()).find("prefs.set(\"" + pref + "\", "),
                  std::string::npos);
        break;
      case 2:
        EXPECT_EQ(c.name, "Marionette:SetContext");
        EXPECT_EQ(c.params, (json::object{{"value", "content"}}));
        break;
    }
  }
  EXPECT_NE(std::string(commands[34].params.at("script").as_string()).find("prefs.set(\"vantle.test.text\", " + text + ");"),
            std::string::npos);
  EXPECT_NE(std::string(commands[37].params.at("script").as_string()).find("prefs.set(\"browser.startup.page\", 3);"),
            std::string::npos);
  // Also shows that the stream is drained, so the next test starts at a frame boundary.
  EXPECT_TRUE(peer_->quiet(std::chrono::milliseconds(50))) << "more than 39 commands";
}

TEST_F(MarionetteClient, ConfiguredPreferencesComeFromSettings) {
  ASSERT_EQ(config::loadForTest("[firefox]\npreferences = [\"vantle.a=1\", \"vantle.b='x=y'\"]\n"), "");
  setDefaultFirefoxPreferences();
  auto commands = readCommands(39);
  ASSERT_EQ(commands.size(), 39u);
  EXPECT_NE(std::string(commands[34].params.at("script").as_string()).find("prefs.set(\"vantle.a\", 1);"),
            std::string::npos);
  EXPECT_NE(std::string(commands[37].params.at("script").as_string()).find("prefs.set(\"vantle.b\", 'x=y');"),
            std::string::npos);
  // Loading empty settings drops the two configured preferences for the tests that follow. The
  // second run must then send the 33 default commands and nothing kept from the first.
  ASSERT_EQ(config::loadForTest(""), "");
  setDefaultFirefoxPreferences();
  EXPECT_EQ(readCommands(33).size(), 33u);
  EXPECT_TRUE(peer_->quiet(std::chrono::milliseconds(50)));
}

// Builds [1,id,error,result] with its length prefix. For id 5 without an error the text is
// [1,5,null,{"value":null}], 25 bytes, so the frame starts with "25:". With `noWindow` the error
// object is filled and the result is null.
std::string replyFrame(std::int64_t id, bool noWindow = false) {
  std::string json = "[1," + std::to_string(id) +
                     (noWindow ? R"(,{"error":"no such window","message":"x"},null])" : R"(,null,{"value":null}])");
  return std::to_string(json.size()) + ":" + json;
}

// The start-up tabs wait on this: Marionette answers out of order and its
// frames arrive cut anywhere, so only the reply to every command counts, an
// error reply included, and nothing else (an unrelated reply, however big).
TEST_F(MarionetteClient, PreferencesAnsweredOnlyOnceEveryCommandIs) {
  // Atomic because the callback may run on another thread than this one. It stores `refused`
  // before it raises the count, so once the count is seen as 1 the list can be read.
  std::atomic<int> calls{0};
  std::vector<Preference> refused;
  setPreferences({"vantle.a=1"}, [&](std::vector<Preference> windowNotReady) {
    refused = std::move(windowNotReady);
    ++calls;
  });
  auto commands = readCommands(36);
  ASSERT_EQ(commands.size(), 36u);
  // Replies are queued from the last command down to index 1, and command 0 is held back so that
  // the set stays incomplete. Index 1 is the script of preference 0; index 10 is 10 / 3 = 3 with
  // remainder 1, the script of preference 3.
  std::string replies;
  // The scripts of the first and the fourth preference are refused: the
  // browser's window was not there yet.
  for (std::size_t i = commands.size(); i-- > 1;) replies += replyFrame(commands[i].id, i == 1 || i == 10);
  replies += replyFrame(commands.back().id + 1000);                     // nobody's
  // Carries the id of the command still unanswered, so if this reply were counted, the callback
  // would come too early and the check for zero calls would fail.
  std::string big = "[1," + std::to_string(commands[0].id) + ",null,\"" + std::string(1100000, 'x') + "\"]";
  // The prefix counts the trailing space as well. The client has to skip exactly that many bytes,
  // or it would lose the start of the real reply sent later.
  replies += std::to_string(big.size() + 1) + ":" + big + " ";           // too big to read: skipped
  // Seven bytes at a time puts cuts inside prefixes, ids and texts. The short sleep after every
  // hundredth piece lets the client read in between, so that the pieces do not all pile up into
  // large reads.
  for (std::size_t at = 0; at < replies.size(); at += 7) {
    ASSERT_TRUE(peer_->send(replies.substr(at, 7)));
    if (at % 700 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Leaves time for a callback that should not come; without the wait the check could pass merely
  // because the client had not read everything yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls, 0) << "answered before the first command's reply";
  // Five bytes reach just past the prefix and colon into "[1", so the client knows the length but
  // lacks most of the body.
  ASSERT_TRUE(peer_->send(replyFrame(commands[0].id).substr(0, 5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls, 0) << "answered on part of a reply";
  ASSERT_TRUE(peer_->send(replyFrame(commands[0].id).substr(5)));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls, 1);
  // The list follows the order of the preferences, not of the replies: the fourth one's refusal
  // was sent before the first one's.
  EXPECT_EQ(refused, (std::vector<Preference>{defaultFirefoxPreferences()[0], defaultFirefoxPreferences()[3]}));
}

TEST_F(MarionetteClient, ConcurrentSendersGetUniqueIncreasingIds) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      // The padding is 0, 300, 600 or 900 bytes depending on the sender, so frames of different
      // lengths compete and bytes mixed between two of them would break the framing.
      for (int i = 0; i < kEach; ++i) sendFirefoxCommand("Test:Echo", {{"sender", t}, {"n", i}, {"pad", std::string(t * 300, 'x')}});
    });
  }
  // Reads while the senders are still running. Joining them first could leave them stuck on a full
  // socket buffer with nobody reading.
  auto commands = readCommands(kThreads * kEach);
  for (auto& s : senders) s.join();
  ASSERT_EQ(commands.size(), static_cast<std::size_t>(kThreads * kEach));
  // Starts at -1 so that the first command expected from each sender is n = 0.
  std::vector<int> lastOfSender(kThreads, -1);
  // The ids must rise by one in the order of arrival, so taking an id and writing its frame have
  // to be one step: two threads that took 5 and 6 may not write 6 first.
  for (std::size_t i = 1; i < commands.size(); ++i) EXPECT_EQ(commands[i].id, commands[i - 1].id + 1);
  for (const auto& c : commands) {
    auto sender = c.params.at("sender").as_int64();
    auto n = static_cast<int>(c.params.at("n").as_int64());
    EXPECT_EQ(n, lastOfSender[sender] + 1) << "a sender's commands arrived out of order";
    lastOfSender[sender] = n;
  }
}

// Marionette runs a script in the context set last: a "content" from another
// thread between a script's "chrome" and the script would run it in a page,
// where it fails and its preference is never set.
TEST_F(MarionetteClient, ChromeScriptsFromSeveralThreadsKeepTheirContext) {
  constexpr int kThreads = 4, kEach = 30;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Odd threads set preferences and even ones run plain scripts, so both ways of sending a
        // chrome script compete for the connection.
        if (t % 2) {
          setFFPreference("vantle.thread" + std::to_string(t), std::to_string(i));
        } else {
          runChromeScript("return " + std::to_string(t * 1000 + i) + ";");
        }
      }
    });
  }
  auto commands = readCommands(kThreads * kEach * 3);
  for (auto& s : senders) s.join();
  ASSERT_EQ(commands.size(), static_cast<std::size_t>(kThreads * kEach * 3));
  // Each group of three frames must be chrome, script, content with nothing in between. One
  // foreign frame would shift every later group and fail those as well.
  for (std::size_t i = 0; i + 2 < commands.size(); i += 3) {
    SCOPED_TRACE(i);
    EXPECT_EQ(commands[i].params, (json::object{{"value", "chrome"}}));
    EXPECT_EQ(commands[i + 1].name, "WebDriver:ExecuteScript");
    EXPECT_EQ(commands[i + 2].params, (json::object{{"value", "content"}}));
  }
}

TEST_F(MarionetteClient, InstallReplacesPlantedSymlinkAndSendsTemporaryInstall) {
  fs::path tmp = *dir_ / "tmp";
  fs::create_directories(tmp);
  fs::path victim = *dir_ / "victim";
  std::ofstream(victim) << "keep me";
  // A link already waits at the path the add-on will be written to. Opening that path for writing
  // would follow it and overwrite the victim file.
  fs::create_symlink(victim, tmp / "vantle-webext-addon.xpi");
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // The length is given because a plain C string would end at the nul. 31 covers all the bytes, so
  // the later comparison notices an archive cut short there.
  const std::string archive("PK\x03\x04 archive bytes \0 with a nul", 31);
  installWebextension(archive);
  ::unsetenv("TMPDIR");

  fs::path written = tmp / "vantle-webext-addon.xpi";
  // is_symlink looks at the path itself and not at what it points to, so this shows that the link
  // was replaced, while the victim's unchanged text shows that nothing was written through it.
  EXPECT_FALSE(fs::is_symlink(written));
  EXPECT_EQ(readFile(written), archive);
  struct stat st{};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(readFile(victim), "keep me");
  // Only the finished add-on may remain in the directory; a leftover working file would make the
  // count two.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 1) << "temporary file left";

  auto commands = readCommands(1);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].name, "Addon:Install");
  EXPECT_EQ(commands[0].params, (json::object{{"path", written.string()}, {"temporary", true}}));
}

// An empty TMPDIR counts as unset, and a trailing slash is not doubled.
TEST(WebextensionPath, FromTmpdir) {
  struct Case {
    const char* tmpdir;
    std::string expected;
  } cases[] = {{nullptr, "/tmp/vantle-webext-addon.xpi"},
               {"", "/tmp/vantle-webext-addon.xpi"},
               {"/var/tmp", "/var/tmp/vantle-webext-addon.xpi"},
               {"/var/tmp/", "/var/tmp/vantle-webext-addon.xpi"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
    if (c.tmpdir) {
      ::setenv("TMPDIR", c.tmpdir, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(webextensionPath(), c.expected);
  }
  ::unsetenv("TMPDIR");
}

// Quitting ends the process, so it runs in a child: a small program that
// connects to our peer and quits, by call or by signal.
struct Child {
  pid_t pid = -1;
  // The raw status from waitpid. WIFEXITED has to hold before WEXITSTATUS means anything, which is
  // why the tests assert the first.
  int status = -1;
  // Polls for the child's end every 5 ms. After `limit` it kills the child and still waits for it,
  // so no zombie is left, and returns false. Either way the child has been reaped and `pid` must
  // not be signalled afterwards.
  bool waitExit(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return true;
      ::poll(nullptr, 0, 5);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }
};

// `errPath`, when given, receives the child's standard error.
Child startProbe(const std::vector<std::string>& args, const std::string& errPath = "",
                 const std::string& outPath = "") {
  // The pointers refer to the strings in `args`, so those must live until posix_spawn returns. The
  // casts only satisfy its signature.
  std::vector<char*> argv{const_cast<char*>(QUIT_PROBE_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!errPath.empty()) {
    // The file is opened in the child, on its descriptor 2, so the test's own standard error stays
    // as it is.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!outPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, QUIT_PROBE_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// A direct call and both signals must end the same way: one quit command on the wire, then exit
// status 0.
TEST(QuitVantle, SendsQuitThenExitsZero) {
  struct Case {
    std::string how;
  } cases[] = {{"call"}, {"SIGTERM"}, {"SIGINT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    MarionettePeer peer;
    ASSERT_TRUE(peer.listening());
    // In the signal cases the child is started with "wait", so the quit has to come from the
    // signal sent below.
    Child child = startProbe({std::to_string(peer.port()), c.how == "call" ? "quit" : "wait"});
    ASSERT_TRUE(peer.accept());
    // Reading this frame first proves that the child is connected and has sent its session request
    // before any signal reaches it.
    auto session = peer.readFrame();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(parseCommand(*session).name, "WebDriver:NewSession");
    if (c.how != "call") ::kill(child.pid, c.how == "SIGTERM" ? SIGTERM : SIGINT);
    auto quit = peer.readFrame();
    ASSERT_TRUE(quit.has_value());
    // The id is 1 because the session request took 0 and nothing else was sent in between.
    EXPECT_EQ(*quit, R"([0,1,"Marionette:Quit",{}])");
    ASSERT_TRUE(child.waitExit());
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(WEXITSTATUS(child.status), 0);
  }
}

TEST(QuitVantle, FirefoxGoneStillExitsZero) {
  MarionettePeer peer;
  ASSERT_TRUE(peer.listening());
  Child child = startProbe({std::to_string(peer.port()), "quit-after-close"});
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(peer.readFrame().has_value());
  // Closes the connection under the running child, so its quit command has no one to receive it.
  // That must not turn into a failure status.
  peer.closeConnection();
  ASSERT_TRUE(child.waitExit());
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
}

// Running, or a zombie nobody has reaped yet, counts as there.
bool processRunning(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state ...", and the name may itself contain parentheses, so the
  // last ")" is the one to go by. The state letter stands two characters after it: for "12 (a) b)
  // S 1" that is "S". A state of "Z" or a text without ")" gives false.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(QuitVantle, FirefoxThatCannotBeAskedIsTerminated) {
  fs::path out = fs::temp_directory_path() / ("vantle-probe-out-" + std::to_string(::getpid()));
  Child child = startProbe({"0", "quit-unconnected"}, "", out.string());
  ASSERT_TRUE(child.waitExit());
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  // The probe prints the process id of its Firefox on standard output. Text that is no number
  // gives 0, which the assertion below rejects before it can be used with kill, where 0 means the
  // whole process group.
  pid_t firefox = std::atoi(readFile(out).c_str());
  fs::remove(out);
  ASSERT_GT(firefox, 0);
  // The process may outlive the probe for a moment, so its end is awaited and not expected at
  // once.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (processRunning(firefox) && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 5);
  EXPECT_FALSE(processRunning(firefox)) << "Firefox left running";
  // Ends the process after a failed test, so that it does not linger.
  if (processRunning(firefox)) ::kill(firefox, SIGKILL);
}

TEST(StalledFirefox, SendingGivesUpInsteadOfBlocking) {
  MarionettePeer peer;
  ASSERT_TRUE(peer.listening());
  fs::path err = fs::temp_directory_path() / ("vantle-probe-stall-" + std::to_string(::getpid()));
  Child child = startProbe({std::to_string(peer.port()), "stall"}, err.string());
  ASSERT_TRUE(peer.accept());
  // Nothing is read, so the client's writes back up.
  ASSERT_TRUE(child.waitExit(std::chrono::seconds(30))) << "a send blocked";
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  std::string text = readFile(err);
  fs::remove(err);
  // Both messages are needed: the first comes from the write that failed, the second from a later
  // command turned away because the connection is already marked as broken.
  EXPECT_NE(text.find("Error writing to Marionette connection"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("Marionette connection is broken. Command not sent"), std::string::npos);
}

TEST(UseExisting, ConnectsWithoutInstallAndLeavesFirefoxRunning) {
  MarionettePeer peer(kMarionettePort);
  ASSERT_TRUE(peer.listening()) << "port 2828 is taken";
  // The port is written out again as text here and must stay equal to kMarionettePort, on which
  // the peer listens.
  Child child = startProbe({"2828", "start-existing"});
  ASSERT_TRUE(peer.accept());
  auto session = peer.readFrame();
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(*session, R"([0,0,"WebDriver:NewSession",{}])");
  // The first connection's preferences go out at once, ahead of it.
  for (int i = 0; i < 33; ++i) {
    auto frame = peer.readFrame();
    ASSERT_TRUE(frame.has_value()) << "preference command " << i;
    auto name = parseCommand(*frame).name;
    EXPECT_TRUE(name == "Marionette:SetContext" || name == "WebDriver:ExecuteScript") << name;
  }
  // Neither "Addon:Install" nor "Marionette:Quit": the program just ends.
  EXPECT_TRUE(peer.closedByPeer()) << "more was sent";
  ASSERT_TRUE(child.waitExit());
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
}

// The first connection's preferences are sent at launch, before Firefox's
// window may be there; a script refused for that sets nothing, so it goes
// again once the session is answered, and a configured value still ends
// last. The start-up tabs wait for the configured preferences only.
TEST(FirstPreferences, RefusedOnesGoAgainAfterTheSessionInListOrder) {
  MarionettePeer peer(kMarionettePort);
  ASSERT_TRUE(peer.listening()) << "port 2828 is taken";
  fs::path out = fs::temp_directory_path() / ("vantle-probe-first-" + std::to_string(::getpid()));
  Child child = startProbe({"2828", "first-preferences"}, "", out.string());
  ASSERT_TRUE(peer.accept());
  auto session = peer.readFrame();
  ASSERT_TRUE(session.has_value());
  std::vector<Command> first;
  // 39 commands are the eleven defaults and two configured preferences. The session request was
  // read separately and stays unanswered for now.
  for (int i = 0; i < 39; ++i) {
    auto frame = peer.readFrame();
    ASSERT_TRUE(frame.has_value()) << "command " << i;
    first.push_back(parseCommand(*frame));
  }
  // Only for "WebDriver:ExecuteScript" commands; the context commands have no "script" member, and
  // at() throws for them.
  auto scriptOf = [](const Command& c) { return std::string(c.params.at("script").as_string()); };
  // Refused: the first default, and the default that a configured value
  // overrides; the configured one itself was taken.
  std::string replies;
  // Index 1 is the script of the first default. Index 31 is 31 / 3 = 10 with remainder 1, the
  // script of the eleventh and last default, as the next check confirms.
  for (std::size_t i = 0; i < first.size(); ++i) replies += replyFrame(first[i].id, i == 1 || i == 31);
  ASSERT_NE(scriptOf(first[31]).find("datareporting.policy.firstRunURL\", '')"), std::string::npos);
  ASSERT_TRUE(peer.send(replies));
  EXPECT_TRUE(peer.quiet(std::chrono::milliseconds(200))) << "sent again before the session was answered";
  EXPECT_EQ(readFile(out), "") << "in force with a configured value overridden";

  // Id 0 is the session request, and its answer is what releases the refused preferences.
  ASSERT_TRUE(peer.send(replyFrame(0)));
  std::vector<std::string> again;
  // Three preferences with three commands each: the two refused ones and the configured one. The
  // last was accepted before but has to follow again, because the repeated default of the same
  // name would otherwise overwrite 'mine' with ''.
  for (int i = 0; i < 9; ++i) {
    auto frame = peer.readFrame();
    ASSERT_TRUE(frame.has_value()) << "command sent again " << i;
    auto c = parseCommand(*frame);
    if (c.name == "WebDriver:ExecuteScript") again.push_back(scriptOf(c));
    // Each command is answered as it comes, since the probe reports "in force" only after the
    // repeated ones have gone through.
    ASSERT_TRUE(peer.send(replyFrame(c.id)));
  }
  ASSERT_EQ(again.size(), 3u);
  EXPECT_NE(again[0].find("startup.homepage_welcome_url.additional"), std::string::npos);
  EXPECT_NE(again[1].find("datareporting.policy.firstRunURL\", '')"), std::string::npos);
  EXPECT_NE(again[2].find("datareporting.policy.firstRunURL\", 'mine')"), std::string::npos);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readFile(out).empty() && std::chrono::steady_clock::now() < deadline) ::poll(nullptr, 0, 5);
  EXPECT_EQ(readFile(out), "in force\n");
  EXPECT_TRUE(peer.quiet(std::chrono::milliseconds(100))) << "more than the refused ones sent again";
  ::kill(child.pid, SIGKILL);
  // Reaps the child that was just killed; how it ended does not matter here.
  child.waitExit();
  fs::remove(out);
}

TEST(ConnectDeath, NoListenerEndsWithTimeLimitMessage) {
  std::uint16_t port;
  {
    // Port 0 lets the system pick a free port, and the end of this block closes the listener
    // before the probe tries to connect.
    MarionettePeer unused;  // a port nobody listens on once this closes
    port = unused.port();
  }
  fs::path err = fs::temp_directory_path() / ("vantle-probe-err-" + std::to_string(::getpid()));
  Child child = startProbe({std::to_string(port), "connect-briefly"}, err.string());
  // The default limit of 20 seconds is shorter than the 30 named in the message, so the probe has
  // to give up sooner than the text says.
  ASSERT_TRUE(child.waitExit());
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 1);
  std::string text = readFile(err);
  fs::remove(err);
  EXPECT_NE(text.find("Failed to connect to Firefox's Marionette within 30 seconds"), std::string::npos) << text;
}

}  // namespace
}  // namespace vantle::firefox
