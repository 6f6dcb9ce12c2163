// The man page is written by hand; these tests hold it to the settings table
// and the flag list, so a new, renamed or re-defaulted setting fails here
// until docs/vantle.1 says so.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/flags.h"
#include "config/settings.h"
#include "support/files.h"

namespace vantle::config {
namespace {

// The text a reader sees for a line of roff, near enough for searching:
// escapes resolved, font changes dropped.
std::string plain(std::string_view roff) {
  // No entry is a prefix of another, so their order does not matter. A new entry that begins like
  // an existing one would have to come before the shorter of the two.
  static const std::pair<std::string_view, std::string_view> kEscapes[] = {
      {"\\-", "-"},  {"\\e", "\\"}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\fB", ""},
      {"\\fI", ""},  {"\\fR", ""},  {"\\fP", ""},    {"\\&", ""},     {"\\%", ""},
  };
  std::string out;
  // One pass from left to right, and output is not scanned again: \fB\-\-x\fR gives --x, while
  // \efB gives a literal \fB, because the backslash made from \e is already behind i.
  for (std::size_t i = 0; i < roff.size();) {
    bool matched = false;
    for (auto [from, to] : kEscapes) {
      if (roff.substr(i, from.size()) == from) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    // An escape that is not in the table is copied through, one character at a time.
    if (!matched) out += roff[i++];
  }
  return out;
}

// One ".TP" item: its tag's first word and the text of its paragraph.
struct Item {
  std::string tag;
  std::string body;
};

// Every .TP item, by the .SH section it is in.
std::map<std::string, std::vector<Item>> itemsBySection(const std::string& page) {
  std::map<std::string, std::vector<Item>> out;
  std::istringstream in(page);
  std::string line, section;
  Item* item = nullptr;
  bool tagNext = false;
  while (std::getline(in, line)) {
    auto starts = [&](std::string_view p) { return line.rfind(p, 0) == 0; };
    if (starts(".SH ")) {
      section = plain(line.substr(4));
      // Quotes go so that .SH "KEY BINDINGS" and an unquoted heading give the same kind of map
      // key.
      std::erase(section, '"');
      item = nullptr;
    } else if (starts(".TP")) {
      // push_back may move the section's earlier items, so the pointer is taken afresh from back()
      // right after it.
      out[section].push_back({});
      item = &out[section].back();
      tagNext = true;
    } else if (tagNext) {
      tagNext = false;
      // The tag line may be a macro call or plain text with font escapes. For ".B \-\-x" the macro
      // .B is read first and the tag is "--x"; for "\fB\-h\fR, \fB\-\-help\fR" the tag is "-h,",
      // comma included.
      std::istringstream words(plain(line));
      std::string macro;
      if (line.starts_with('.')) words >> macro;
      words >> item->tag;
      std::erase(item->tag, '"');
    } else if (starts(".SS") || starts(".PP") || starts(".IP") || starts(".RS")) {
      // These macros end the item's paragraph, so text after them is not added to its body.
      item = nullptr;
    } else if (item != nullptr && !starts(".\\\"")) {
      std::string text = plain(line);
      // Drops the macro name and keeps its arguments. With no space in the line, find gives npos,
      // npos + 1 wraps to 0, and the whole line stays.
      if (text.starts_with('.')) text = text.substr(text.find(' ') + 1);
      // The space joins source lines, so a phrase that is wrapped in the page can still be found
      // in the body.
      item->body += text + " ";
    }
  }
  return out;
}

// A default as the man page writes it: the value as in config.toml.
std::string written(const Value& v) {
  // std::visit needs an overload for each alternative of Value, so adding a type that none of
  // these accepts stops the build here.
  struct Visitor {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(const StringList& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (unsigned char c : l[i]) {
          out += c < 0x20 ? fmt::format("\\u{:04x}", c) : std::string(1, static_cast<char>(c));
        }
        out += '"';
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

class ManPage : public testing::Test {
 protected:
  // Runs before each test. A failed ASSERT here makes GoogleTest skip the test body, so no test
  // goes on to search an empty page.
  void SetUp() override {
    page_ = testsupport::readFile(VANTLE_MAN_PAGE_PATH);
    ASSERT_FALSE(page_.empty()) << "cannot read " << VANTLE_MAN_PAGE_PATH;
    items_ = itemsBySection(page_);
  }
  // Gives the first item with that tag, or nullptr if the section or the tag is missing. The
  // pointer refers into items_, so it holds only while items_ is left unchanged.
  const Item* find(const std::string& section, std::string_view tag) const {
    auto it = items_.find(section);
    if (it == items_.end()) return nullptr;
    for (const Item& i : it->second) {
      if (i.tag == tag) return &i;
    }
    return nullptr;
  }

  std::string page_;
  std::map<std::string, std::vector<Item>> items_;
};

// Goes from the settings table to the page only: an extra item under OPTIONS does not fail here.
TEST_F(ManPage, EveryFlagWithTheHelpTextAndDefaultOfHelp) {
  std::string usage = flagUsage();
  for (const Setting& s : settingsTable()) {
    if (!s.isFlag()) continue;
    SCOPED_TRACE(s.key);
    const Item* item = find("OPTIONS", "--" + std::string(s.key));
    ASSERT_NE(item, nullptr) << "no --" << s.key << " under OPTIONS";
    // The help text and "(default ...)" exactly as --help prints them.
    auto line = usage.find("--" + std::string(s.key) + " ");
    // The search text ends in a space so that a key which begins another key does not stop at the
    // longer flag's line.
    ASSERT_NE(line, std::string::npos);
    auto help = usage.find(s.flagHelp, line);
    ASSERT_NE(help, std::string::npos);
    // Takes the usage text from the start of the help to the end of that line, which brings in the
    // printed default. If no newline follows, the length is still large enough to reach the end of
    // the text.
    std::string shown = usage.substr(help, usage.find('\n', help) - help);
    EXPECT_NE(item->body.find(shown), std::string::npos) << item->body;
  }
  EXPECT_NE(find("OPTIONS", "-h,"), nullptr) << "-h, --help is missing";
}

TEST_F(ManPage, ConfigurationListsExactlyTheSettingsWithTheirDefaults) {
  std::set<std::string> documented;
  // Compares both ways: this loop rejects repeated and unknown tags, the next one finds settings
  // without an item. If the section is missing, operator[] yields an empty list and the second
  // loop reports the gaps.
  for (const Item& i : items_["CONFIGURATION"]) {
    EXPECT_TRUE(documented.insert(i.tag).second) << i.tag << " twice";
    EXPECT_NE(findSetting(i.tag), nullptr) << i.tag << " is no setting";
  }
  for (const Setting& s : settingsTable()) {
    if (s.place == Place::CommandLine) continue;  // no file can set it
    SCOPED_TRACE(s.key);
    const Item* item = find("CONFIGURATION", s.key);
    ASSERT_NE(item, nullptr) << "missing under CONFIGURATION";
    // These settings have no value to quote, so the page has to say "no default" in words.
    if (s.place == Place::Example || std::holds_alternative<std::monostate>(s.def)) {
      EXPECT_NE(item->body.find("no default"), std::string::npos) << item->body;
    } else {
      EXPECT_NE(item->body.find("default " + written(s.def)), std::string::npos) << item->body;
    }
  }
}

TEST_F(ManPage, NamesTheVersion) {
  // Searches the raw page, quotes included, so a change of kVersion fails here until the page is
  // updated.
  EXPECT_NE(page_.find(fmt::format("\"Vantle {}\"", kVersion)), std::string::npos);
}

TEST_F(ManPage, HasTheSectionsAReaderLooksFor) {
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONFIGURATION",
                              "KEY BINDINGS", "HTTP SERVICE", "FILES", "ENVIRONMENT",
                              "EXIT STATUS", "SEE ALSO"}) {
    SCOPED_TRACE(section);
    // The newlines on both sides make the heading fill its line, so "FILES" inside a longer
    // heading does not count.
    bool bare = page_.find(fmt::format("\n.SH {}\n", section)) != std::string::npos;
    bool quoted = page_.find(fmt::format("\n.SH \"{}\"\n", section)) != std::string::npos;
    EXPECT_TRUE(bare || quoted);
  }
  for (const char* name : {"XDG_CONFIG_HOME", "HOME", "TMPDIR", "TERM"}) {
    EXPECT_NE(find("ENVIRONMENT", name), nullptr) << name;
  }
  for (const char* status : {"0", "1", "2"}) {
    EXPECT_NE(find("EXIT STATUS", status), nullptr) << status;
  }
}

}  // namespace
}  // namespace vantle::config
