#include "firefox/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "base/shutdown.h"
#include "config/config.h"
#include "firefox/launch.h"
#include "firefox/run_dir.h"

namespace vantle::firefox {
namespace {

namespace fs = std::filesystem;

// Not copied: Firefox's locks (the copy is a profile of its own), the port
// file of the Firefox running on the original, and caches it rebuilds.
constexpr std::array<std::string_view, 6> kNotCopied = {"lock", ".parentlock", "parent.lock",
                                                        kMarionettePortFile, "cache2", "startupCache"};

constexpr std::string_view kMarionettePortPref = "marionette.port";

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[256];
  while (in && text.size() < 4096) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

// A lock file's name for a user's profile name: letters, digits, '.', '_'
// and '-' as they are, every other byte as %XX, so no name leaves the
// directory.
std::string lockName(std::string_view profile) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "profile-";
  for (unsigned char c : profile) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out + ".lock";
}

struct Lock {
  bool taken = false;
  std::string holder;  // the other Vantle's pid, when it is not ours; may be ""
};

// Takes the lock file at `path` for the rest of the run: the descriptor is
// never closed, and the lock goes with the process however it ends. Firefox
// and the watchdog close every inherited descriptor, so neither keeps it.
Lock takeLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) Shutdown(Error::plain("Cannot lock the Firefox profile: open " + path + ": " + std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      Shutdown(Error::plain("Cannot lock the Firefox profile: flock " + path + ": " + std::strerror(err)));
    }
    std::string holder = readSmallFile(path);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
    if (holder.find_first_not_of("0123456789") != std::string::npos) holder.clear();
    ::close(fd);
    return {false, holder};
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    log::warn("Could not note our pid in the profile lock", {{"path", path}, {"error", std::strerror(errno)}});
  }
  return {true, {}};
}

// Copies one regular file; "" or the failure with the system's reason. A
// file gone since the directory was read is no loss (Firefox removes files
// as it runs).
std::string copyFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return errno == ENOENT ? "" : "open " + from.string() + ": " + std::strerror(errno);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    std::string reason = "create " + to.string() + ": " + std::strerror(errno);
    ::close(in);
    return reason;
  }
  std::string failure;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "read " + from.string() + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && failure.empty();) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) failure = "write " + to.string() + ": " + std::strerror(w < 0 ? errno : EIO);
      if (w > 0) done += w;
    }
    if (!failure.empty()) break;
  }
  if (::close(out) != 0 && failure.empty()) failure = "write " + to.string() + ": " + std::strerror(errno);
  ::close(in);
  return failure;
}

std::string heldBy(const Lock& lock) {
  return lock.holder.empty() ? "another Vantle" : "another Vantle (pid " + lock.holder + ")";
}

ChosenProfile choose() {
  ChosenProfile chosen;
  chosen.name = config::getString("firefox.profile");
  if (chosen.name != kOwnProfile) {
    Lock lock = takeLock(config::getConfigDir() + lockName(chosen.name));
    if (!lock.taken) {
      Shutdown(Error::plain("The Firefox profile \"" + chosen.name + "\" is in use by " + heldBy(lock) +
                            ". Quit that Vantle first, or leave firefox.profile at \"vantle-default\": " +
                            "a second Vantle runs on a copy of its own profile."));
    }
    return chosen;
  }
  std::string kept = config::getFirefoxProfilePath();
  while (kept.size() > 1 && kept.back() == '/') kept.pop_back();
  Lock lock = takeLock(kept + ".lock");
  chosen.directory = kept;
  if (!lock.taken) {
    std::string copy = runDirectory() + "profile";
    log::info("The kept profile is in use; running on a copy", {{"profile", kept}, {"copy", copy}});
    if (std::string failure = copyProfile(kept, copy); !failure.empty()) {
      std::string tmp = runDirectory().substr(0, runDirectory().rfind('/', runDirectory().size() - 2));
      Shutdown(Error::plain("The Firefox profile " + kept + " is in use by " + heldBy(lock) +
                            " and could not be copied for this one (" + failure +
                            "). Quit the other Vantle, or make room in " + tmp + " (or point TMPDIR elsewhere)."));
    }
    chosen.directory = copy;
    chosen.copy = true;
  }
  if (std::string failure = prepareOwnProfile(chosen.directory); !failure.empty()) {
    Shutdown(Error::plain("Cannot prepare the Firefox profile " + chosen.directory + ": " + failure));
  }
  return chosen;
}

}  // namespace

const ChosenProfile& claimProfile() {
  static const ChosenProfile* chosen = new ChosenProfile(choose());
  return *chosen;
}

namespace {

bool notCopied(const fs::path& name) {
  for (std::string_view n : kNotCopied) {
    if (name == n) return true;
  }
  return false;
}

// The kept profile is live: Firefox makes and deletes files (journals, temp
// files) while we walk it, so an entry gone before we reach it is skipped.
std::string copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? "" : "read " + from.string() + ": " + ec.message();
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return "read " + from.string() + ": " + ec.message();
    const fs::path& source = it->path();
    if (notCopied(source.filename())) continue;
    fs::file_status status = it->symlink_status(ec);
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return "stat " + source.string() + ": " + ec.message();
    fs::path target = to / source.filename();
    if (fs::is_directory(status)) {
      if (!fs::create_directory(target, ec) && ec) return "mkdir " + target.string() + ": " + ec.message();
      if (std::string failure = copyTree(source, target); !failure.empty()) return failure;
    } else if (fs::is_regular_file(status)) {
      if (std::string failure = copyFile(source, target); !failure.empty()) return failure;
    }
  }
  return {};
}

}  // namespace

std::string copyProfile(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::create_directory(to, ec) && ec) return "mkdir " + to + ": " + ec.message();
  fs::permissions(to, fs::perms::owner_all, ec);
  if (!fs::exists(from, ec)) return {};  // a first run: nothing to copy yet
  std::string failure = copyTree(from, to);
  if (!failure.empty()) fs::remove_all(to, ec);  // a failed copy is removed
  return failure;
}

std::string prepareOwnProfile(const std::string& directory) {
  std::string path = directory + "/user.js";
  std::string kept;
  {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      // Ours, from an earlier run; every other line is the user's.
      if (line.find("\"" + std::string(kMarionettePortPref) + "\"") != std::string::npos) continue;
      kept += line + "\n";
    }
  }
  // Port 0: Firefox binds a free port and writes it into its port file, so
  // no other program can take it between our choice and Firefox's bind.
  kept += "user_pref(\"" + std::string(kMarionettePortPref) + "\", 0);\n";
  std::string temp = path + ".vantle-new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << kept;
    out.close();
    if (!out) return "write " + temp + ": " + std::strerror(errno);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string reason = "rename " + temp + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return reason;
  }
  std::string portFile = directory + "/" + std::string(kMarionettePortFile);
  if (::unlink(portFile.c_str()) != 0 && errno != ENOENT) {
    return "remove " + portFile + ": " + std::strerror(errno);
  }
  return {};
}

std::optional<std::uint16_t> readMarionettePort(const std::string& directory) {
  std::string text = readSmallFile(directory + "/" + std::string(kMarionettePortFile));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  unsigned long port = std::stoul(text);
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace vantle::firefox
