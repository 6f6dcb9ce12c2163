/*
 * Checks the log at two levels. The first tests call the formatting functions directly with fixed
 * input, so whole strings can be compared. The LogFile tests switch logging on or off, write
 * records and look at debug.log in a temporary directory; the time varies there, so lines are
 * matched by pattern or cut apart. Working directory, time zone and logger belong to the whole
 * process, so the fixture resets them after each test.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace vantle::log {
namespace {

namespace fs = std::filesystem;

TEST(Log, ValuesQuotedOnlyWhenNeeded) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A backslash alone leaves a value bare, but it is doubled once something else forces quotes, as
  // in the row with both. The row with a NUL gives its length, since the string would otherwise
  // end before that byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"3334", "3334"},
      {"/path/to/file.toml", "/path/to/file.toml"},
      {"back\\slash", "back\\slash"},  // a lone backslash needs no quotes
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"quote\" and \\", "\"quote\\\" and \\\\\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"\r\a\b\f\v", "\"\\r\\a\\b\\f\\v\""},
      {"esc\x1b[0m", "\"esc\\x1b[0m\""},
      {"del\x7f", "\"del\\x7f\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"bad\xff", "\"bad\\xff\""},
      {"nbsp\xc2\xa0", "\"nbsp\\u00a0\""},
      {"bom\xef\xbb\xbf", "\"bom\\ufeff\""},
      {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteValue(c.in), c.want);
  }
}

TEST(Log, RecordFieldsInOrder) {
  EXPECT_EQ(formatRecord("2026-12-20T04:30:30.123+01:00", Level::Info, "Starting websocket server...",
                         {{"port", 3334}}),
            "time=2026-12-20T04:30:30.123+01:00 level=INFO msg=\"Starting websocket server...\" port=3334");
  EXPECT_EQ(formatRecord("T", Level::Warn, "WEBEXT", {{"message", "a b"}, {"ok", true}, {"n", -2}}),
            "time=T level=WARN msg=WEBEXT message=\"a b\" ok=true n=-2");
  // Keys follow the same quoting rule as values, and an empty message is written as a pair of
  // quotes, not left out.
  EXPECT_EQ(formatRecord("T", Level::Error, "", {{"ratio", 0.5}, {"key with space", ""}}),
            "time=T level=ERROR msg=\"\" ratio=0.5 \"key with space\"=\"\"");
}

// Runs each test in a fresh working directory, since debug.log goes there.
class LogFile : public testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    char tmpl[] = "/tmp/vantle-log-test-XXXXXX";
    // mkdtemp() writes the final name over the X's, so the template is a writable array and not a
    // string literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The order matters: logging is switched off and the directory left before it is removed. A
    // process still inside a removed directory would make current_path() throw in the next
    // SetUp().
    setupLogging(false);
    fs::current_path(old_);
    fs::remove_all(dir_);
    ::unsetenv("TZ");
    ::tzset();
  }
  std::string contents() {
    std::ifstream in(dir_ / "debug.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path old_, dir_;
};

TEST_F(LogFile, DebugTruncatesAndWritesLines) {
  {
    // Old text must be there first, or its absence later would not show that the file was
    // truncated.
    std::ofstream old(dir_ / "debug.log");
    old << "left from the last run\n";
  }
  setupLogging(true);
  EXPECT_TRUE(enabled());
  info("Looking in /x for config.", {{"n", 1}});
  std::string text = contents();
  EXPECT_EQ(text.find("left from the last run"), std::string::npos);
  // The raw string spans a line break, which matches the record's newline. regex_match() must
  // match the whole file, so this also shows that it holds exactly one record.
  std::regex line(
      R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO msg="Looking in /x for config\." n=1
)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;

  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "debug.log").c_str(), &st), 0);
  // umask() can be read only by setting it, so it goes to 0 and straight back. A mask of 027 would
  // make the expected mode 0640.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(LogFile, TimeIsLocalWithZoneOffset) {
  // POSIX TZ strings count hours west of Greenwich, so the signs are reversed: XYZ-2 lies two
  // hours east, +02:00.
  const std::pair<const char*, const char*> zones[] = {
      {"UTC0", "Z"}, {"XYZ-2", "+02:00"}, {"XYZ+5:30", "-05:30"}, {"XYZ-5:45", "+05:45"}};
  for (auto [tz, offset] : zones) {
    SCOPED_TRACE(tz);
    ::setenv("TZ", tz, 1);
    ::tzset();
    // Truncates the file again, so contents() holds only this zone's line.
    setupLogging(true);
    info("tick");
    std::string text = contents();
    auto end = text.find(" level=");
    ASSERT_NE(end, std::string::npos);
    // Skips the five characters of time=. Date and time down to milliseconds take 23 characters,
    // so the offset starts at 23.
    std::string time = text.substr(5, end - 5);
    EXPECT_EQ(time.substr(23), offset) << time;
  }
}

TEST_F(LogFile, WithoutDebugNothingIsKept) {
  setupLogging(false);
  EXPECT_FALSE(enabled());
  // Even an error record must not create the file.
  error("shutting down", {{"error", "x"}});
  EXPECT_FALSE(fs::exists(dir_ / "debug.log"));
}

TEST_F(LogFile, LinesFromManyThreadsNeverInterleave) {
  setupLogging(true);
  constexpr int kThreads = 8, kRecords = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string payload(200, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) info("record", {{"thread", t}, {"i", i}, {"payload", payload}});
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(contents());
  // The back-reference wants the same letter 199 more times, so a payload mixed with another
  // thread's fails. The check below ties letter to thread: 2 must come with c.
  std::regex shape(R"(time=\S+ level=INFO msg=record thread=(\d) i=\d+ payload=([a-h])\2{199})");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
  }
  // Intact lines are not enough: all 8 * 500 = 4000 records must have arrived.
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace vantle::log
