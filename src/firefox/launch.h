// Finding, checking and starting the Firefox child. The steps StartFirefox
// runs, exposed one by one so each can be checked alone.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantle::firefox {

// The profile name that selects the program's own profile directory.
inline constexpr std::string_view kOwnProfile = "vantle-default";

// The arguments after the executable: "--marionette",
// "-remote-allow-system-access", "--headless" unless `withGui`, then
// "--profile" `profilePath` for the own profile or "-P" `profile`.
// Firefox refuses chrome-context scripts over Marionette without the second
// one; versions that do not know it ignore it.
std::vector<std::string> firefoxArguments(bool withGui, std::string_view profile, std::string_view profilePath);

// Set in Firefox's environment to the pid of the Vantle that started it.
inline constexpr std::string_view kParentVariable = "VANTLE_PARENT_PID";

// Ends the Firefox processes, with their process groups, whose command line
// holds `profileArgs` ("--profile" and the directory, or "-P" and the name)
// and whose Vantle (kParentVariable) is no longer running; waits up to 5 s
// for them to go. Others, a live Vantle's among them, are left alone. Only
// called while holding that profile's lock (profile.h), so what it finds
// can be no other Vantle's.
void endFirefoxLeftByDeadVantle(const std::vector<std::string>& profileArgs);

// The executable for setting `path`: "firefox" is looked up on the search
// path (Debian's "firefox-esr" too, when there is no "firefox"). Ends the
// program when it does not exist.
std::string ensureFirefoxBinary(std::string path);

// Runs "<path> --version"; ends the program when older than 57.
void ensureFirefoxVersion(const std::string& path);

// Starts `path` with `args`, standard output on a pipe, standard error and
// input on /dev/null, in a process group of its own (a Ctrl+C at the terminal
// reaches the program, which quits Firefox in order). A thread logs each line
// of output as "FF-CONSOLE" and, when the output ends, kills what is left of
// the process group and reaps it. A failure to start ends the program.
// Firefox never outlives the program: it gets SIGKILL as its parent-death
// signal, and a watchdog process outside our group ends its whole group,
// content processes included, when our end of a pipe closes.
pid_t spawnFirefox(const std::string& path, const std::vector<std::string>& args);

// Waits for SIGINT or SIGTERM and then quits the program.
void watchSignals();

}  // namespace vantle::firefox
