// Terminal events: the program's own bindings first, then forwarding to the
// page, then editing or scrolling.
#include "tty/tty.h"

#include <charconv>

#include "config/config.h"
#include "base/log.h"
#include "base/runtime.h"
#include "input_box/input_box.h"
#include "tab/tab.h"
#include "ui/ui.h"

namespace vantle::tty {
namespace {

// Ctrl with a letter arrives as the letter's place in the alphabet: L is the 12th, Q the 17th.
constexpr int kKeyCtrlL = 12;
constexpr int kKeyCtrlQ = 17;
constexpr int kKeyCtrlT = 20;
constexpr int kKeyCtrlU = 21;
constexpr int kKeyCtrlW = 23;

tab::Tab* current() { return tab::registry().CurrentTab; }

// Rows left for the page below the tab and URL bars, or 0 before a screen is in use.
int windowHeight() {
  const screen::Screen* s = ui::currentScreen();
  return s ? s->size().second - ui::headerRows : 0;
}

// A decimal integer, the whole text; anything else counts as 0.
long long decimalOrZero(std::string_view s) {
  long long v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // Both tests are needed: "12x" parses 12 but stops before the end, while an overflowing number
  // reaches the end with an error set.
  return (ec == std::errc() && p == end) ? v : 0;
}

// Appends one character in the form it takes inside a JSON string, escaped where needed and
// otherwise as UTF-8.
void appendCodePointJSON(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no valid UTF-8 form, so they become the replacement
  // character.
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  switch (c) {
    case U'"': out += "\\\""; return;
    case U'\\': out += "\\\\"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    default: break;
  }
  if (c < 0x20 || c == U'<' || c == U'>' || c == U'&' || c == 0x2028 || c == 0x2029) {
    char buf[16];  // room for any unsigned, though only code points reach here
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
    out += buf;
    return;
  }
  out += input_box::encodeUTF8(std::u32string_view(&c, 1));
}

// Built afresh for each key, because a binding run just before may have added or removed the new
// empty tab.
input_box::EditContext editContext() {
  return {.newEmptyTabExists = tab::isNewEmptyTabActive(),
          .renderURLBar = ui::renderURLBar,
          .renderCurrentTabWindow = ui::renderCurrentTabWindow};
}

// Moves the page by `rows` if `isStep`, clamps the position and reports it to the browser. The
// report goes out even when nothing moved; the redraw waits for a real change, so Up at the top of
// the page draws nothing.
void scrollBy(std::int64_t rows, bool isStep) {
  tab::Tab* t = current();
  if (!t) return;
  frame::Frame& f = t->frame;
  const std::int64_t before = f.yScroll;
  if (isStep) f.yScroll += rows;
  f.limitScroll(windowHeight());
  // The vertical position is doubled for the browser: row 10 is reported as 20.
  tab::send("/tab_command,/scroll_status," + std::to_string(f.xScroll) + "," + std::to_string(f.yScroll * 2));
  if (f.yScroll != before) ui::renderCurrentTabWindow();
}

// Pasted text is text: it goes into the active box, or to the page as typed
// characters; it never runs a binding, and a pasted line break never reaches
// the page as an Enter.
void handlePastedKey(const screen::KeyEvent& ev) {
  if (!current()) return;
  const char32_t c = ev.ch;
  // Control characters, line breaks among them, stop here and go no further than the active box
  // below.
  if (!input_box::urlBarHasFocus() && c >= 0x20 && c != 0x7f) {
    // A fresh event drops the modifiers and the pasted mark, so the page sees a plain typed
    // character.
    forwardKeyPress(screen::KeyEvent{.key = screen::kKeyRune, .ch = c, .mod = 0});
  }
  if (input_box::activeInputBox()) input_box::handleInputBoxInput(ev, editContext());
}

// Ignores modifiers: the control codes tested with it already imply Ctrl.
bool keyIs(const screen::KeyEvent& ev, int key) { return ev.key == key; }

// Bindings by key code alone come first, as one choice; Ctrl+L and Ctrl+T
// give the URL bar the focus before the key would be forwarded, which keeps
// it from the page.
const Binding kBindings[] = {
    {"Backspace", "Back in the page's history (outside a text field)",
     [](const screen::KeyEvent& ev) { return keyIs(ev, screen::kKeyBackspace) || keyIs(ev, screen::kKeyBackspace2); },
     [] {
       // Inside a text field Backspace must delete a character, so the binding does nothing and
       // the key goes on to the box.
       if (!input_box::activeInputBox()) tab::send("/tab_command,/history_back");
     }},
    {"Ctrl+L", "Into the URL bar, or back out of it",
     [](const screen::KeyEvent& ev) { return keyIs(ev, kKeyCtrlL); }, [] { ui::urlBarFocusToggle(); }},
    {"Ctrl+Q", "Quit Vantle", [](const screen::KeyEvent& ev) { return keyIs(ev, kKeyCtrlQ); },
     [] { tab::quit(); }, true},
    {"Ctrl+T", "New tab, with the URL bar ready for an address",
     [](const screen::KeyEvent& ev) { return keyIs(ev, kKeyCtrlT); }, [] { tab::createNewEmptyTab(); }},
    {"Ctrl+U", "The page's source, in a new tab", [](const screen::KeyEvent& ev) { return keyIs(ev, kKeyCtrlU); },
     [] {
       // An address not reported yet has no source to show.
       if (!tab::isNewEmptyTabActive() && !current()->URI.empty()) tab::send("/new_tab,view-source:" + current()->URI);
     }},
    {"Ctrl+W", "Close the tab (closing the last one quits)",
     [](const screen::KeyEvent& ev) { return keyIs(ev, kKeyCtrlW); }, [] { tab::removeTab(current()->ID); }},
    {"Alt+m", "Colours off, or on again (monochrome)",
     [](const screen::KeyEvent& ev) { return ev.ch == U'm' && ev.mod == screen::kModAlt; },
     [] { ui::toggleMonochromeMode(); }},
    {"F1", "This help page, in a new tab",
     [](const screen::KeyEvent& ev) { return ev.key == screen::kKeyF1 && ev.mod == 0; },
     [] { tab::send("/new_tab," + std::string(kHelpAddress)); }},
    {"Ctrl+\\", "Next tab (setting tty.keys.next-tab)",
     [](const screen::KeyEvent& ev) { return isKey("tty.keys.next-tab", ev); }, [] { tab::nextTab(); }},
};

}  // namespace

std::span<const Binding> bindings() { return kBindings; }

std::string keyEventJSON(const screen::KeyEvent& ev) {
  int mod = ev.mod;
  char32_t ch = 0;
  if ((ev.key >= 0 && ev.key < 32) || ev.key == screen::kKeyBackspace2) {
    ch = static_cast<char32_t>(ev.key);
    // Control keys carry Ctrl, but for the four that have keys of their own.
    const bool ownKey = ev.key == screen::kKeyBackspace || ev.key == screen::kKeyTab ||
                        ev.key == screen::kKeyEnter || ev.key == screen::kKeyEsc ||
                        ev.key == screen::kKeyBackspace2;
    // Tab, Enter and the like share their codes with Ctrl+letter combinations, so adding Ctrl
    // would misreport the plain key.
    if (!ownKey) mod |= screen::kModCtrl;
  } else if (ev.key == screen::kKeyRune) {
    ch = ev.ch;
  }
  std::string out = "{\"char\":\"";
  appendCodePointJSON(out, ch);
  out += "\",\"key\":" + std::to_string(ev.key) + ",\"mod\":" + std::to_string(mod) + "}";
  return out;
}

std::string mouseEventJSON(int buttons, long long x, long long y, int modifiers) {
  return "{\"button\":" + std::to_string(buttons) + ",\"modifiers\":" + std::to_string(modifiers) +
         ",\"mouse_x\":" + std::to_string(x) + ",\"mouse_y\":" + std::to_string(y) + "}";
}

void readStdin() {
  screen::Screen* s = ui::currentScreen();
  // Without a screen there is no event source; the call logs and returns, and does not try again
  // later.
  if (!s) {
    log::error("Terminal input started before the screen was set up");
    return;
  }
  s->start(mainContext(), handleEvent);
}

void handleEvent(const screen::Event& event) {
  // The user has read the held notice once they act; a pointer merely
  // moving over the window says nothing.
  if (std::holds_alternative<screen::KeyEvent>(event)) ui::endHeldNotice();
  // Needs the first button alone: wheel turns and plain movement leave the notice up.
  if (const auto* m = std::get_if<screen::MouseEvent>(&event); m && m->buttons == screen::kButton1) ui::endHeldNotice();
  if (const auto* k = std::get_if<screen::KeyEvent>(&event)) handleUserKeyPress(*k);
  else if (const auto* m = std::get_if<screen::MouseEvent>(&event)) handleMouseEvent(*m);
  else if (std::holds_alternative<screen::ResizeEvent>(event)) handleTTYResize();
}

// Takes a key through its stages: pasted text apart, then the bindings, then the page, then the
// active box or scrolling. The stages after the bindings look at the focus again, since a binding
// may just have changed it.
void handleUserKeyPress(const screen::KeyEvent& ev) {
  if (ev.pasted) {
    handlePastedKey(ev);
    return;
  }
  // Several bindings dereference the current tab, so before the first tab exists none of them runs
  // and quitting is handled by itself.
  if (!current()) {
    if (ev.key == kKeyCtrlQ) tab::quit();
    return;
  }
  // Goes on after a match, so a next-tab key configured to equal another binding's key runs both.
  for (const Binding& b : kBindings) {
    if (!b.matches(ev)) continue;
    b.run();
    if (b.ends) return;
    // Ctrl+W may have closed the last tab.
    if (!current()) return;
  }
  if (!input_box::urlBarHasFocus()) forwardKeyPress(ev);
  if (input_box::activeInputBox()) input_box::handleInputBoxInput(ev, editContext());
  else handleScrolling(ev);
}

// Looks the binding up in the configuration on each call. The character, key code and modifiers
// must all agree, and just the first character of the first string counts, so "ab" acts as "a". A
// number that does not parse is compared as 0.
bool isKey(std::string_view name, const screen::KeyEvent& ev) {
  const std::vector<std::string> binding = config::getStringList(name);
  if (binding.size() < 3 || binding[0].empty()) return false;
  const std::u32string ch = input_box::decodeUTF8(binding[0]);
  if (ch.empty() || ch[0] != ev.ch) return false;
  return decimalOrZero(binding[1]) == ev.key && decimalOrZero(binding[2]) == ev.mod;
}

void forwardKeyPress(const screen::KeyEvent& ev) {
  const auto& box = input_box::activeInputBox();
  // Enter in a multi-line field is a line break for the local box, so the page is not sent it;
  // Alt+Enter does go to the page.
  const bool multiLineEnter = box && !input_box::urlBarHasFocus() && box->isMultiLine() &&
                              ev.key == screen::kKeyEnter && ev.mod != screen::kModAlt;
  if (multiLineEnter) return;
  tab::send("/stdin," + keyEventJSON(ev));
}

// Arrows move two rows and the page keys one window height. Other keys move nothing but still have
// the position clamped and reported.
void handleScrolling(const screen::KeyEvent& ev) {
  const std::int64_t window = windowHeight();
  switch (ev.key) {
    case screen::kKeyUp: scrollBy(-2, true); return;
    case screen::kKeyDown: scrollBy(2, true); return;
    case screen::kKeyPgUp: scrollBy(-window, true); return;
    case screen::kKeyPgDn: scrollBy(window, true); return;
    default: scrollBy(0, false); return;
  }
}

// One row per wheel event, half an arrow key's step; other buttons are ignored.
void handleMouseScroll(int buttons) {
  if (buttons == screen::kWheelUp) scrollBy(-1, true);
  else if (buttons == screen::kWheelDown) scrollBy(1, true);
}

void handleMouseEvent(const screen::MouseEvent& ev) {
  tab::Tab* t = current();
  if (!t) return;
  const std::int64_t x = ev.x + t->frame.xScroll;
  // From screen to page rows: with yScroll 10, a click on the first row under the header is page
  // row 10. Computed before the wheel scrolls below, so the page is told the spot the user pointed
  // at.
  const std::int64_t y = ev.y - ui::headerRows + t->frame.yScroll;
  if (ev.buttons == screen::kWheelUp || ev.buttons == screen::kWheelDown) handleMouseScroll(ev.buttons);
  if (ev.buttons == screen::kButton1) {
    // Copied by value, so it still holds the old box after the click has moved the focus.
    const auto before = input_box::activeInputBox();
    const bool urlBarHadFocus = input_box::urlBarHasFocus();
    t->frame.maybeFocusInputBox(x, y);
    // Show the new focus at once rather than with the next frame.
    if (input_box::activeInputBox() != before || input_box::urlBarHasFocus() != urlBarHadFocus) {
      ui::renderUI();
      ui::renderCurrentTabWindow();
    }
  }
  // Wheel events and bare movement are forwarded too, even if they have already scrolled the
  // window here.
  tab::send("/stdin," + mouseEventJSON(ev.buttons, x, y, ev.mod));
}

void handleTTYResize() {
  screen::Screen* s = ui::currentScreen();
  if (!s) return;
  // The URL bar box has to know the new width before anything draws or edits it at the new size.
  input_box::urlBarBox()->Width = s->size().first;
  s->sync();
  ui::sendTtySize();
}

void sendTtySize() { ui::sendTtySize(); }

}  // namespace vantle::tty
