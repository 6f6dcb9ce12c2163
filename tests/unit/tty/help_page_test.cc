// The help page packed in the extension lists the program's own key
// bindings; it must name every one of them, in the table's words and order,
// and nothing else, so it cannot go stale.
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tty/tty.h"

namespace vantle::tty {
namespace {

std::string readHelpPage() {
  std::ifstream in(VANTLE_HELP_PAGE_PATH);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HelpPage, ListsTheProgramsOwnBindings) {
  const std::string page = readHelpPage();
  ASSERT_FALSE(page.empty()) << VANTLE_HELP_PAGE_PATH;
  const auto start = page.find("<table id=\"program-keys\">");
  ASSERT_NE(start, std::string::npos);
  const std::string table = page.substr(start, page.find("</table>", start) - start);
  const std::regex row(R"(<tr><td><kbd>([^<]*)</kbd></td><td>([^<]*)</td></tr>)");
  std::vector<std::pair<std::string, std::string>> listed;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
    listed.emplace_back((*it)[1], (*it)[2]);
  }
  std::vector<std::pair<std::string, std::string>> bound;
  for (const Binding& b : bindings()) bound.emplace_back(b.keys, b.effect);
  EXPECT_EQ(listed, bound);
}

}  // namespace
}  // namespace vantle::tty
