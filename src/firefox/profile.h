// Which Firefox profile this run uses, so that several Vantles can run at
// once. The first Vantle takes the kept profile (firefox_profile beside
// config.toml) and holds a lock on it for its whole run; a Vantle started
// while that lock is held runs on a copy of it in its run directory, which
// goes at exit. A profile named by `firefox.profile` (one of the user's own)
// is never copied: a second Vantle on it stops with a one-line reason.
//
//   const ChosenProfile& p = claimProfile();   // before Firefox starts
//   firefoxArguments(withGui, p.name, p.directory);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::firefox {

struct ChosenProfile {
  std::string name;       // `firefox.profile`: kOwnProfile or the user's profile name
  std::string directory;  // for kOwnProfile: the kept profile or its copy; else ""
  bool copy = false;      // directory is this run's copy, removed at exit
};

// Decides once (later calls return the same): takes the lock of the chosen
// profile, makes the copy when the kept profile is taken, and prepares an own
// profile for this run (Marionette on a port of Firefox's choosing, no stale
// port file). Ends the program through Shutdown, with what to do, when the
// profile is held by another Vantle and cannot be copied, or is one of the
// user's own.
const ChosenProfile& claimProfile();

// Copies the profile at `from` into `to` (made, 0700): directories and
// regular files, not symbolic links, lock files, Firefox's port file or its
// caches. Returns "" or the first failure's reason; a failed copy is removed.
std::string copyProfile(const std::string& from, const std::string& to);

// Rewrites `directory`/user.js so that Marionette listens on a port the
// system picks, keeping every other line; removes an earlier port file.
// Returns "" or the failure's reason.
std::string prepareOwnProfile(const std::string& directory);

// The file Firefox writes into its profile with the port Marionette listens on.
inline constexpr std::string_view kMarionettePortFile = "MarionetteActivePort";
// The port that file names, when it names one.
std::optional<std::uint16_t> readMarionettePort(const std::string& directory);

}  // namespace vantle::firefox
