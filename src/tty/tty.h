// Terminal input: the program's own key bindings, scrolling, and forwarding
// of keys and mouse events to the page.
//
//   ui::setupScreen(s);
//   tty::readStdin();   // events are handled on the main event loop
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "screen/screen.h"

namespace vantle::tty {

// Starts reading terminal events on the main event loop; returns at once.
// Needs the screen set up by ui::setupScreen.
void readStdin();
// "/tty_size,<width>,<height>" for the whole terminal; keeps the URL bar
// box's width equal to the terminal's.
void sendTtySize();

void handleEvent(const screen::Event& event);
void handleUserKeyPress(const screen::KeyEvent& ev);
void handleMouseEvent(const screen::MouseEvent& ev);
void handleTTYResize();

// Whether `ev` is the key bound under the configuration key `name`: a list
// of the character, the key code and the modifier mask. A list of fewer
// than three strings, or an empty first string, matches no key.
bool isKey(std::string_view name, const screen::KeyEvent& ev);
void forwardKeyPress(const screen::KeyEvent& ev);
void handleScrolling(const screen::KeyEvent& ev);
void handleMouseScroll(int buttons);

// The address the help key opens: the extension turns it into its own
// help page (webext/help/help.html), so help needs no network.
inline constexpr std::string_view kHelpAddress = "vantle:help";

// One of the program's own key bindings. The help page lists them by these
// names and words; a test holds the page to this table.
struct Binding {
  std::string_view keys;    // "Ctrl+Q"
  std::string_view effect;  // what it does, as the help page says it
  bool (*matches)(const screen::KeyEvent& ev);
  void (*run)();
  bool ends = false;  // nothing else is done with the key
};
// In the order they are tried on a key, with a current tab. Every binding
// that matches runs.
std::span<const Binding> bindings();

// "/stdin" payloads.
std::string keyEventJSON(const screen::KeyEvent& ev);
std::string mouseEventJSON(int buttons, long long x, long long y, int modifiers);

}  // namespace vantle::tty
