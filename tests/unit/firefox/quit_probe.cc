// Connects to a Marionette peer and quits, so tests can watch a whole
// process end. Usage: firefox_quit_probe PORT quit|wait|quit-after-close|connect-briefly|start-existing|stall|quit-unconnected|spawn-and-hang|first-preferences
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/testing.h"
#include "firefox/firefox.h"
#include "firefox/launch.h"
#include "firefox/marionette.h"

int main(int argc, char** argv) {
  using namespace vantle::firefox;
  if (argc != 3) return 2;
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  std::string mode = argv[2];
  if (mode == "quit-unconnected") {
    // A stand-in Firefox that never opens Marionette; its pid goes to stdout.
    pid_t pid = spawnFirefox("/bin/sleep", {"60"});
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    quitVantle();
  }
  if (mode == "spawn-and-hang") {
    // A stand-in Firefox with a child of its own, as content processes are;
    // the stand-in's pid goes to stdout, then the probe waits to be killed.
    pid_t pid = spawnFirefox("/bin/sh", {"-c", "sleep 60 & exec sleep 61"});
    std::printf("%d\n", static_cast<int>(pid));
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "connect-briefly") {
    firefoxMarionette(port, std::chrono::milliseconds(200));
    return 3;  // not reached: no peer listens
  }
  if (mode == "first-preferences") {
    // The start-up preferences of a user's own Firefox, as the first
    // connection sees them: "in force" on standard output once they are.
    if (!vantle::config::loadForTest("[firefox]\nuse-existing = true\npreferences = "
                                     "[\"datareporting.policy.firstRunURL='mine'\", \"vantle.a=1\"]\n")
             .empty()) {
      return 4;
    }
    StartFirefox();
    setDefaultFirefoxPreferences([] {
      std::printf("in force\n");
      std::fflush(stdout);
    });
    for (;;) ::pause();
  }
  if (mode == "start-existing") {
    if (!vantle::config::loadForTest("[firefox]\nuse-existing = true\n").empty()) return 4;
    StartFirefox();
    quitVantle();
  }
  if (mode == "wait") watchSignals();
  firefoxMarionette(port);
  if (mode == "stall") {
    // The peer reads nothing: once the socket's buffers are full, sending
    // must give up rather than hold the caller.
    for (int i = 0; i < 16; ++i) sendFirefoxCommand("Test:Pad", {{"pad", std::string(1 << 20, 'x')}});
    return 0;
  }
  if (mode == "quit-after-close") {
    // Let the peer's close arrive, so the quit frame meets a dead socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    quitVantle();
  }
  if (mode == "quit") quitVantle();
  for (;;) ::pause();
}
