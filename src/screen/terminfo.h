// What the user's terminal can do, from TERM, COLORTERM and the compiled
// terminfo entry of TERM: the colour depth to draw with and whether the
// window title may be set. The entry is read straight from its file (no
// curses library); only the few capabilities below are looked at.
//
//   screen::TerminalEnv env = screen::TerminalEnv::fromProcess();
//   screen::ColourDepth d = screen::detectColourDepth(env);
//   bool titles = screen::detectTitleSupport(env);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "screen/screen.h"

namespace vantle::screen {

struct TermInfo {
  int colours = -1;      // max_colors; -1 when the entry has none
  bool rgb = false;      // the RGB or Tc extension: 24-bit colour
  bool xtTitles = false; // the XT extension: xterm's title sequences work
};

// Parses a compiled terminfo entry (the 16- or 32-bit number format).
// nullopt when the bytes are not one.
std::optional<TermInfo> parseTermInfo(std::string_view bytes);
// Finds and reads the entry for `term` in the usual places: $TERMINFO,
// ~/.terminfo, $TERMINFO_DIRS, /etc/terminfo, /lib/terminfo,
// /usr/share/terminfo. nullopt when there is none or `term` is not a
// plain name.
std::optional<TermInfo> loadTermInfo(std::string_view term);

struct TerminalEnv {
  std::string term;       // TERM
  std::string colorterm;  // COLORTERM
  std::optional<TermInfo> info;  // TERM's entry, if found
  static TerminalEnv fromProcess();
};

// 24-bit where COLORTERM says "truecolor" or "24bit", the entry has RGB or
// Tc, or its colour count is 2^24; 256 where TERM's name says "256color" or
// the entry counts at least 256 colours; else 16.
ColourDepth detectColourDepth(const TerminalEnv& env);
// Where the entry has XT, or TERM names a terminal family known to take
// xterm's title sequences (OSC 2 and the title stack); not on the Linux
// console, GNU screen, or dumb and unknown terminals.
bool detectTitleSupport(const TerminalEnv& env);

}  // namespace vantle::screen
