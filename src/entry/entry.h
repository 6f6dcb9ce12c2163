// The program's entry: start-up, then the terminal mode or the HTTP service.
#pragma once

#include <memory>

namespace vantle::screen {
class Screen;
}

namespace vantle {

// The whole start-up; does not return (the run modes serve until Shutdown).
[[noreturn]] void MainEntry(int argc, char** argv);

// Terminal mode: a screen on the terminal (TERM left as it is), TTYStart.
[[noreturn]] void ttyEntry();

// Keeps `screen` as the process-wide screen, draws the start-up logo and line,
// starts Firefox, terminal input and the WebSocket server, then runs the main
// event loop.
[[noreturn]] void TTYStart(std::unique_ptr<screen::Screen> screen);

}  // namespace vantle
