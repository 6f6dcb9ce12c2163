// What one Vantle run owns so that several can run at once: the extension
// archive with its bridge file added, the profile lock and copy, the
// Marionette port file, and the removal of the run directory. Real files,
// real processes (each claim is a process of its own, as a Vantle is), and
// Python's zipfile as an independent reader of the archive.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "config/testing.h"
#include "firefox/archive.h"
#include "firefox/profile.h"
#include "firefox/run_dir.h"
#include "support/files.h"

namespace vantle::firefox {
namespace {

namespace fs = std::filesystem;
using ::vantle::testsupport::readFile;

class TempDir {
 public:
  TempDir() {
    std::string made = (fs::temp_directory_path() / "vantle-instance-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs `script` with python3; its standard output, and the exit status.
std::pair<std::string, int> python(const std::string& script) {
  std::string command = "python3 -c '" + script + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(ArchiveEntry, TheBridgeFileJoinsTheBuiltArchiveIntact) {
  TempDir dir;
  std::string original(embeddedArchive());
  ASSERT_FALSE(original.empty());
  std::string grown = addStoredEntry(original, kBridgeFile, bridgeFileText(40123));
  ASSERT_FALSE(grown.empty());
  write(dir.path() / "grown.xpi", grown);
  write(dir.path() / "original.xpi", original);
  // Every entry checks out (CRCs, offsets), the old ones are unchanged, and
  // the new one holds the text.
  auto [out, status] = python(
      "import zipfile, sys\n"
      "g = zipfile.ZipFile(\"" + (dir.path() / "grown.xpi").string() + "\")\n"
      "o = zipfile.ZipFile(\"" + (dir.path() / "original.xpi").string() + "\")\n"
      "assert g.testzip() is None\n"
      "assert g.namelist() == o.namelist() + [\"vantle-bridge.json\"], g.namelist()\n"
      "assert all(g.read(n) == o.read(n) for n in o.namelist())\n"
      "sys.stdout.write(g.read(\"vantle-bridge.json\").decode())\n");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "{\"port\":40123}");
}

TEST(ArchiveEntry, RefusesWhatItCannotExtend) {
  std::string archive(embeddedArchive());
  std::string once = addStoredEntry(archive, kBridgeFile, "{}");
  ASSERT_FALSE(once.empty());
  std::string noEnd = archive.substr(0, archive.size() - 22);
  std::string badOffset = archive;
  badOffset[badOffset.size() - 6] ^= 0x01;  // central directory offset
  std::string multiDisk = archive;
  multiDisk[multiDisk.size() - 18] = 1;  // number of this disk
  struct Case {
    const char* what;
    std::string zip;
    std::string name;
  } cases[] = {
      {"empty", "", std::string(kBridgeFile)},
      {"not a zip", std::string(100, 'x'), std::string(kBridgeFile)},
      {"no end record", noEnd, std::string(kBridgeFile)},
      {"directory not where the end record says", badOffset, std::string(kBridgeFile)},
      {"multi-disk", multiDisk, std::string(kBridgeFile)},
      {"name already there", once, std::string(kBridgeFile)},
      {"empty name", archive, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(addStoredEntry(c.zip, c.name, "{}"), "");
  }
}

TEST(ProfileCopy, CopiesFilesAndDirectoriesButNotLocksPortFileCachesOrLinks) {
  TempDir dir;
  fs::path from = dir.path() / "kept";
  fs::path outside = dir.path() / "outside";
  write(from / "prefs.js", "user_pref(\"a\", 1);\n");
  write(from / "storage" / "default" / "data.sqlite", "rows");
  write(from / "cache2" / "entries" / "x", "cached");
  write(from / "startupCache" / "s.bin", "cached");
  write(from / "MarionetteActivePort", "2828");
  write(from / ".parentlock", "");
  write(outside / "secret", "not ours");
  fs::create_symlink("127.0.0.1:+1234", from / "lock");
  fs::create_directory_symlink(outside, from / "linked");

  fs::path to = dir.path() / "run" / "profile";
  fs::create_directories(to.parent_path());
  ASSERT_EQ(copyProfile(from.string(), to.string()), "");

  std::vector<std::string> copied;
  for (auto& entry : fs::recursive_directory_iterator(to)) copied.push_back(fs::relative(entry.path(), to).string());
  std::sort(copied.begin(), copied.end());
  EXPECT_EQ(copied, (std::vector<std::string>{"prefs.js", "storage", "storage/default", "storage/default/data.sqlite"}));
  EXPECT_EQ(readFile(to / "storage" / "default" / "data.sqlite"), "rows");
  EXPECT_EQ(fs::status(to).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(ProfileCopy, AFirstRunHasNothingToCopyAndAFailureLeavesNothing) {
  TempDir dir;
  fs::path to = dir.path() / "fresh";
  EXPECT_EQ(copyProfile((dir.path() / "missing").string(), to.string()), "");
  EXPECT_TRUE(fs::is_directory(to));

  // The target's parent is missing: the reason names the step and the path.
  std::string failure = copyProfile(dir.path().string(), (dir.path() / "no" / "such" / "dir").string());
  EXPECT_NE(failure.find("mkdir"), std::string::npos) << failure;
}

TEST(OwnProfile, UserJsGetsPortZeroOnceAndKeepsTheUsersLines) {
  TempDir dir;
  write(dir.path() / "user.js",
        "// mine\nuser_pref(\"browser.startup.page\", 3);\nuser_pref(\"marionette.port\", 2828);\n");
  write(dir.path() / "MarionetteActivePort", "40000");
  ASSERT_EQ(prepareOwnProfile(dir.path().string()), "");
  ASSERT_EQ(prepareOwnProfile(dir.path().string()), "");  // a second start changes nothing more
  EXPECT_EQ(readFile(dir.path() / "user.js"),
            "// mine\nuser_pref(\"browser.startup.page\", 3);\nuser_pref(\"marionette.port\", 0);\n");
  EXPECT_FALSE(fs::exists(dir.path() / "MarionetteActivePort"));
}

TEST(OwnProfile, MarionettePortFile) {
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"40123", 40123}, {"40123\n", 40123}, {"1", 1},    {"65535", 65535},  {"0", std::nullopt},
      {"65536", std::nullopt}, {"", std::nullopt}, {"40a", std::nullopt}, {"-1", std::nullopt},
      {"123456", std::nullopt}, {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(none)");
    TempDir dir;
    if (c.text) write(dir.path() / "MarionetteActivePort", c.text);
    EXPECT_EQ(readMarionettePort(dir.path().string()), c.port);
  }
}

TEST(RunDirectory, RemovalTakesEverythingButFollowsNoLink) {
  TempDir dir;
  fs::path run = dir.path() / "vantle-run";
  fs::path outside = dir.path() / "outside";
  write(outside / "keep", "kept");
  // More entries than one directory read returns, with long names.
  for (int i = 0; i < 600; ++i) write(run / "profile" / "many" / (std::string(60, 'f') + std::to_string(i)), "x");
  write(run / "profile" / "a" / "b" / "c" / "deep", "x");
  write(run / "vantle-webext-addon.xpi", "zip");
  fs::create_directory_symlink(outside, run / "profile" / "link");
  fs::create_symlink(outside / "keep", run / "file-link");
  ::chmod((run / "profile" / "a").c_str(), 0500);  // read-only directory: root removes it anyway

  removeTree((run.string() + "/").c_str());
  EXPECT_FALSE(fs::exists(fs::symlink_status(run)));
  EXPECT_EQ(readFile(outside / "keep"), "kept");
  removeTree((dir.path() / "missing").c_str());  // nothing there: no harm
}

// One Vantle's claim in a process of its own, as each Vantle is: claims
// with `toml`, writes "copy <dir>" or "kept <dir>" or "named" to `report`,
// then holds the lock until `hold` is closed. Exits 1 through Shutdown when
// the claim is refused (its reason on standard error, here `errFile`).
pid_t claimInChild(const fs::path& base, const std::string& toml, int report, int hold, const fs::path& errFile,
                   const std::function<void()>& prepare = {}) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (prepare) prepare();
  // Only its own ends: a copy of a write end kept here would hold `hold` open.
  for (int fd = 3; fd < 64; ++fd) {
    if (fd != report && fd != hold) ::close(fd);
  }
  int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(err, STDERR_FILENO);
  log::setupLogging(false);  // as without --debug: the reason is the one line on standard error
  ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
  ::setenv("TMPDIR", (base / "tmp").c_str(), 1);
  if (!config::loadForTest(toml).empty()) ::_exit(3);
  const ChosenProfile& chosen = claimProfile();
  std::string line = chosen.name != "vantle-default" ? "named\n"
                     : chosen.copy                  ? "copy " + chosen.directory + "\n"
                                                    : "kept " + chosen.directory + "\n";
  (void)!::write(report, line.data(), line.size());
  char c;
  while (::read(hold, &c, 1) > 0) {
  }
  ::_exit(0);
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int waitStatus(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProfileClaim, TheFirstKeepsTheProfileTheSecondRunsOnACopyAndANamedOneIsRefused) {
  TempDir base;
  fs::create_directories(base.path() / "tmp");
  fs::path kept = base.path() / "config" / "vantle" / "firefox_profile";
  write(kept / "prefs.js", "user_pref(\"kept\", true);\n");
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);

  pid_t first = claimInChild(base.path(), "", report[1], hold[0], base.path() / "first.err");
  EXPECT_EQ(readLine(report[0]), "kept " + kept.string());
  pid_t second = claimInChild(base.path(), "", report[1], hold[0], base.path() / "second.err");
  std::string line = readLine(report[0]);
  ASSERT_EQ(line.rfind("copy " + (base.path() / "tmp" / "vantle-").string(), 0), 0) << line;
  fs::path copy = line.substr(5);
  EXPECT_EQ(readFile(copy / "prefs.js"), "user_pref(\"kept\", true);\n");
  EXPECT_NE(readFile(copy / "user.js").find("marionette.port\", 0"), std::string::npos);

  // A named profile is the user's own: one Vantle at a time, never copied.
  const std::string named = "[firefox]\nprofile = \"work/2\"\n";
  pid_t third = claimInChild(base.path(), named, report[1], hold[0], base.path() / "third.err");
  EXPECT_EQ(readLine(report[0]), "named");
  pid_t fourth = claimInChild(base.path(), named, report[1], hold[0], base.path() / "fourth.err");
  EXPECT_EQ(waitStatus(fourth), 1);
  std::string reason = readFile(base.path() / "fourth.err");
  EXPECT_EQ(reason.rfind("vantle: The Firefox profile", 0), 0) << reason;
  EXPECT_NE(reason.find("The Firefox profile \"work/2\" is in use by another Vantle (pid " + std::to_string(third) + ")"),
            std::string::npos)
      << reason;
  EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << "one line: " << reason;
  EXPECT_TRUE(fs::exists(base.path() / "config" / "vantle" / "profile-work%2F2.lock"));

  ::close(hold[1]);
  EXPECT_EQ(waitStatus(first), 0);
  EXPECT_EQ(waitStatus(second), 0);
  EXPECT_EQ(waitStatus(third), 0);
  // The lock went with its holder: the next one keeps the profile again.
  int again[2];
  ASSERT_EQ(::pipe(again), 0);
  ::close(again[1]);
  pid_t next = claimInChild(base.path(), "", report[1], again[0], base.path() / "next.err");
  EXPECT_EQ(readLine(report[0]), "kept " + kept.string());
  EXPECT_EQ(waitStatus(next), 0);
}

TEST(ProfileClaim, ACopyThatCannotBeMadeStopsTheStartWithWhatToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a full file system in a mount namespace";
  TempDir base;
  fs::create_directories(base.path() / "tmp");
  fs::path kept = base.path() / "config" / "vantle" / "firefox_profile";
  write(kept / "places.sqlite", std::string(1 << 20, 'p'));
  int report[2], hold[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t first = claimInChild(base.path(), "", report[1], hold[0], base.path() / "first.err");
  ASSERT_EQ(readLine(report[0]), "kept " + kept.string());

  // The second one's TMPDIR is a file system of 64 KiB, seen by it alone.
  std::string tmp = (base.path() / "tmp").string();
  pid_t second = claimInChild(base.path(), "", report[1], hold[0], base.path() / "second.err", [tmp] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(42);
    }
  });
  int status = waitStatus(second);
  if (status == 42) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(status, 1);
  std::string reason = readFile(base.path() / "second.err");
  EXPECT_EQ(reason.rfind("vantle: The Firefox profile " + kept.string() + " is in use by another Vantle (pid " +
                             std::to_string(first) + ") and could not be copied for this one (write ",
                         0),
            0)
      << reason;
  EXPECT_NE(reason.find("No space left on device). Quit the other Vantle, or make room in " + tmp +
                        " (or point TMPDIR elsewhere).\n"),
            std::string::npos)
      << reason;
  EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << "one line: " << reason;
  ::close(hold[1]);
  EXPECT_EQ(waitStatus(first), 0);
}

}  // namespace
}  // namespace vantle::firefox
