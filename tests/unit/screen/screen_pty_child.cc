// A tiny program on a real terminal, driven by screen_pty_test:
//   screen_pty_child fini|segv|shutdown|input
// It sets up the screen, draws "ready" in red, then ends as told. In "input"
// mode it writes one line per event until Ctrl+Q; its handler throws on "T".
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "base/log.h"
#include "base/shutdown.h"
#include "screen/screen.h"

using namespace vantle::screen;

namespace {

void writeLine(Screen& s, int y, const std::string& text) {
  auto [w, h] = s.size();
  for (int x = 0; x < w; ++x) s.setCell(x, y, x < static_cast<int>(text.size()) ? text[x] : ' ', {});
}

std::string describe(const Event& e) {
  if (auto* k = std::get_if<KeyEvent>(&e)) {
    return "key " + std::to_string(k->key) + " ch " + std::to_string(static_cast<unsigned>(k->ch)) + " mod " +
           std::to_string(k->mod) + (k->pasted ? " pasted" : "");
  }
  if (auto* m = std::get_if<MouseEvent>(&e)) {
    return "mouse " + std::to_string(m->x) + "," + std::to_string(m->y) + " b " + std::to_string(m->buttons) +
           " mod " + std::to_string(m->mod);
  }
  auto& r = std::get<ResizeEvent>(e);
  return "resize " + std::to_string(r.width) + "x" + std::to_string(r.height);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "fini";
  vantle::log::setupLogging(false);  // as the program does: no records on the terminal
  boost::asio::io_context io;  // outlives the screen, whose input runs on it
  Screen screen(0, 1);
  if (auto cause = screen.init(); !cause.empty()) {
    std::fprintf(stderr, "%s\n", cause.c_str());
    return 3;
  }
  const char* ready = "ready";
  for (int i = 0; ready[i] != 0; ++i) screen.setCell(i, 0, static_cast<char32_t>(ready[i]), {rgb(255, 0, 0), kDefault, false});
  screen.show();

  if (mode != "input") {
    // Wait for the test to look at the screen before ending.
    char go;
    if (::read(0, &go, 1) != 1) return 5;
  }
  if (mode == "fini") {
    screen.fini();
    std::printf("after fini\r\n");
    return 0;
  }
  if (mode == "segv") {
    std::raise(SIGSEGV);
    return 4;
  }
  if (mode == "shutdown") {
    vantle::Shutdown(vantle::Error::plain("test failure"));
  }

  // Short, so the test's pauses between writes outlast it.
  screen.setEscapeDelay(std::chrono::milliseconds(1));
  int line = 1;
  screen.start(io, [&](const Event& e) {
    if (auto* k = std::get_if<KeyEvent>(&e); k != nullptr && k->key == 17 && !k->pasted) {
      screen.fini();
      io.stop();
      return;
    }
    if (auto* k = std::get_if<KeyEvent>(&e); k != nullptr && k->ch == U'T') throw std::runtime_error("handler failed");
    auto [w, h] = screen.size();
    writeLine(screen, line, describe(e));
    line = line + 1 < h ? line + 1 : 1;
    screen.show();
  });
  io.run();
  return 0;
}
