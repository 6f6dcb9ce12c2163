// The interactive screen: tab bar (row 0), URL bar (row 1), the current tab's
// page window from its scroll position (rows 2 to height - 1) and the status
// line over the window's last row.
//
//   screen::Screen s(STDIN_FILENO, STDOUT_FILENO);
//   ui::setupScreen(s);          // exits with status 1 when it cannot
//   ui::registerMessageHandlers();
//   tty::readStdin();
//
// Everything here runs on the main event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "cells/cells.h"
#include "screen/screen.h"
#include "screen/terminfo.h"

namespace vantle::ui {

using cells::headerRows;

// Initialises `s` (on failure prints the reason and a newline to standard
// error and exits with status 1), reads the monochrome mode from the
// configuration, clears, and keeps `s` as the process-wide screen.
void setupScreen(screen::Screen& s);
// The colour depth (setting tty.colours, "auto" detecting it from `env`) and
// title support of `s`; setupScreen calls it with the process's terminal.
// An unknown tty.colours value is logged and detected instead.
void applyTerminalTraits(screen::Screen& s, const screen::TerminalEnv& env);
// Keeps `s` as the process-wide screen without initialising it (tests,
// benchmarks: a sized screen needs no terminal). Null forgets it.
void useScreen(screen::Screen* s);
// The process-wide screen, or null before setupScreen.
screen::Screen* currentScreen();

// Writes text from (x, y), each character in the columns it takes (a wide
// one two, a combining mark none: it joins the one before), a line feed going back
// to column x of the next row. In HTTP mode logs the text instead.
void writeString(int x, int y, std::string_view text);
void writeString(int x, int y, std::string_view text, screen::Style style);
// Blanks row y from column x up to, not including, the last column.
void fillLineToEnd(int x, int y);

void renderUI();  // tab bar, URL bar and window title, into the back buffer
void renderTabs();
void renderURLBar();
// The terminal window's title: the current tab's title (its address when it
// has none), sent at the next show where the terminal takes titles.
void renderWindowTitle();
// Page window, input boxes, cursor and status line, then shows. Draws
// nothing when there is no current tab or it has no cells yet.
void renderCurrentTabWindow();
void overlayPageStatusMessage();

// The cell at screen column x, page window row y of the current tab.
cells::Cell getCell(int x, int y);
void reverseCellColour(int x, int y);

void urlBarFocus(bool on);
void urlBarFocusToggle();

bool monochromeMode();
void setMonochromeMode(bool on);
void toggleMonochromeMode();

// A notice of the program's own (screenshot saved, closing soon): shown on
// the status line in place of the tab's message until the tab's message
// changes or another notice replaces it.
void showStatusNotice(std::string text);
const std::string& statusNotice();
// A notice that outlasts the first pages' loading messages (what became of
// the command-line arguments): it stays until the user presses a key or
// clicks (endHeldNotice), or another notice replaces it.
void showHeldNotice(std::string text);
// Called for every key and mouse event; takes a held notice away.
void endHeldNotice();

// "/tty_size,<width>,<height>" for the whole terminal; the URL bar box's
// width follows the terminal's.
void sendTtySize();

// "/frame_text", "/frame_pixels" and "/tab_state" handlers, the terminal size
// hook, the status notices, and the tab registry's drawing, focus and quit
// steps.
void registerMessageHandlers();
// The registry's drawing, focus and quit steps alone. `quit` replaces
// firefox::quitVantle (tests).
void installTabEffects(std::function<void()> quit = {});

}  // namespace vantle::ui
