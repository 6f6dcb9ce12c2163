// The private directory of one Vantle run: $TMPDIR/vantle-XXXXXX (or /tmp),
// mode 0700. It holds this run's copy of the extension archive (which names
// this run's bridge port, so it cannot be shared) and, for a Vantle started
// while another holds the kept profile, the profile copy. It goes when the
// program ends: Shutdown removes it, and the watchdog beside Firefox removes
// it when the program dies without Shutdown.
//
//   std::string xpi = runDirectory() + "vantle-webext-addon.xpi";
#pragma once

#include <string>

namespace vantle::firefox {

// Made on first use, with its trailing '/'. Ends the program through
// Shutdown when it cannot be made.
const std::string& runDirectory();
// True once runDirectory() has made it.
bool haveRunDirectory();

// Removes `path` and everything under it without following symbolic links;
// what cannot be removed is left. Uses only system calls and the stack, so it
// may run in a child forked from this threaded program.
void removeTree(const char* path);

}  // namespace vantle::firefox
