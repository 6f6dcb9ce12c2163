// The README's tables of flags and configuration keys are written by hand;
// this holds them to the settings table, so a new or renamed setting fails
// here until the README says so.
#include <gtest/gtest.h>

#include <string>

#include "config/settings.h"
#include "support/files.h"

namespace vantle::config {
namespace {

TEST(Readme, NamesEverySettingAndFlag) {
  std::string readme = testsupport::readFile(VANTLE_README_PATH);
  ASSERT_FALSE(readme.empty()) << "cannot read " << VANTLE_README_PATH;
  for (const Setting& s : settingsTable()) {
    std::string key(s.key);
    if (s.isFlag()) {
      EXPECT_NE(readme.find("`--" + key), std::string::npos) << "--" << key << " is not in the flag table";
    }
    if (s.place == Place::Flag || s.place == Place::CommandLine) continue;  // command line only
    EXPECT_NE(readme.find("`" + key + "`"), std::string::npos) << key << " is not in the README";
  }
}

}  // namespace
}  // namespace vantle::config
