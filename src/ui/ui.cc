// Drawing the interactive screen: tab bar, URL bar, page window, status line.
#include "ui/ui.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <vector>
#include <cstdlib>

#include "comms/comms.h"
#include "config/config.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/shutdown.h"
#include "firefox/firefox.h"
#include "input_box/input_box.h"
#include "screen/palette.h"
#include "screen/terminfo.h"
#include "tab/tab.h"

namespace vantle::ui {
namespace {

constexpr int kTabTitleWidth = 20;

struct State {
  screen::Screen* screen = nullptr;
  bool monochrome = false;
  std::string notice;
  // The current tab's status message when the notice arrived: the notice
  // stays until the tab has something new to say.
  std::string noticeOver;
  bool noticeHeld = false;  // a held notice ignores the tab's messages
};

State& state() {
  static State s;
  return s;
}

tab::Tab* current() { return tab::registry().CurrentTab; }

// Page text (titles, addresses) drawn on one row, in at most `columns`
// columns: a line break or another control character would otherwise move
// the text or show as nothing. Returns the column after the text.
int writeOneLine(screen::Screen& s, int x, int y, std::u32string_view text, screen::Style style,
                 int columns = std::numeric_limits<int>::max()) {
  std::u32string line(text);
  for (char32_t& c : line) {
    if (c < 0x20 || c == 0x7f) c = U' ';
  }
  return s.writeText(x, y, line, style, columns);
}

}  // namespace

void useScreen(screen::Screen* s) { state().screen = s; }
screen::Screen* currentScreen() { return state().screen; }

void setupScreen(screen::Screen& s) {
  if (std::string cause = s.init(); !cause.empty()) {
    std::fprintf(stderr, "%s\n", cause.c_str());
    std::exit(1);
  }
  state().monochrome = config::getBool("monochrome");
  applyTerminalTraits(s, screen::TerminalEnv::fromProcess());
  s.clear();
  useScreen(&s);
}

void applyTerminalTraits(screen::Screen& s, const screen::TerminalEnv& env) {
  const std::string setting = config::getString("tty.colours");
  std::optional<screen::ColourDepth> depth = screen::parseColourDepth(setting);
  if (!depth && setting != "auto") {
    log::warn("Unknown tty.colours value; detecting the colour depth instead", {{"value", setting}});
  }
  if (!depth) depth = screen::detectColourDepth(env);
  s.setColourDepth(*depth);
  const bool titles = screen::detectTitleSupport(env);
  s.setTitleSupport(titles);
  log::info("Terminal traits", {{"TERM", env.term},
                                {"COLORTERM", env.colorterm},
                                {"terminfo", env.info ? "found" : "none"},
                                {"colours", std::string(screen::colourDepthName(*depth))},
                                {"titles", titles}});
}

void writeString(int x, int y, std::string_view text) { writeString(x, y, text, screen::Style{}); }

void writeString(int x, int y, std::string_view text, screen::Style style) {
  if (config::getBool("http-server-mode") || httpServerModeActive()) {
    log::info(text);
    return;
  }
  screen::Screen* s = state().screen;
  if (!s) return;
  // Line by line, each character in the columns it takes.
  const std::u32string all = input_box::decodeUTF8(text);
  std::u32string_view rest = all;
  while (true) {
    const std::size_t end = rest.find(U'\n');
    s->writeText(x, y, rest.substr(0, end), style, std::numeric_limits<int>::max());
    if (end == std::u32string_view::npos) break;
    rest.remove_prefix(end + 1);
    ++y;
  }
}

void fillLineToEnd(int x, int y) {
  screen::Screen* s = state().screen;
  if (!s) return;
  const int width = s->size().first;
  for (int col = x; col < width - 1; ++col) s->setCell(col, y, U' ', screen::Style{});
}

void renderTabs() {
  screen::Screen* s = state().screen;
  if (!s) return;
  const auto& reg = tab::registry();
  int i = 0;
  for (std::int64_t id : reg.TabsOrder) {
    const tab::Tab* t = tab::findTab(id);
    const std::u32string title = t ? input_box::decodeUTF8(t->Title) : std::u32string();
    const bool isCurrent = reg.CurrentTab && reg.CurrentTab->ID == id;
    const int x = (kTabTitleWidth + 1) * i;
    const screen::Style style{.reverse = isCurrent};
    // The title's first 20 columns (a wide character takes two), padded.
    for (int col = writeOneLine(*s, x, 0, title, style, kTabTitleWidth); col < x + kTabTitleWidth; ++col)
      s->setCell(col, 0, U' ', style);
    s->setCell(x + kTabTitleWidth, 0, U'|', screen::Style{});
    ++i;
  }
  fillLineToEnd((kTabTitleWidth + 1) * i, 0);
}

void renderURLBar() {
  screen::Screen* s = state().screen;
  if (!s) return;
  if (input_box::urlBarHasFocus()) {
    const auto& box = input_box::urlBarBox();
    fillLineToEnd(box->renderURLBox(*s), 1);
    return;
  }
  const std::u32string uri = current() ? input_box::decodeUTF8(current()->URI) : std::u32string();
  fillLineToEnd(writeOneLine(*s, 0, 1, uri, screen::Style{}), 1);
}

void renderUI() {
  renderTabs();
  renderURLBar();
  renderWindowTitle();
}

void renderWindowTitle() {
  screen::Screen* s = state().screen;
  const tab::Tab* t = current();
  if (!s || !t) return;
  // A page without a title is named by its address, as in Firefox's tab.
  s->setTitle(!t->Title.empty() ? t->Title : !t->URI.empty() ? t->URI : std::string("Vantle"));
}

cells::Cell getCell(int x, int y) {
  const tab::Tab* t = current();
  if (t && t->frame.cells) {
    const frame::Frame& f = t->frame;
    const std::int64_t col = x + f.xScroll;
    // A column past the page's right edge would read the next page row.
    if (col >= 0 && col < f.totalWidth) {
      if (auto c = f.cells->load((y + f.yScroll) * f.totalWidth + col)) return *c;
    }
  }
  const cells::ColourPair hatch = cells::getHatchedCellColours(x);
  return {cells::kHalfBlock, hatch.lower, hatch.upper};
}

void renderCurrentTabWindow() {
  screen::Screen* s = state().screen;
  tab::Tab* t = current();
  if (!s || !t || !t->frame.cells) return;
  const auto [width, height] = s->size();
  frame::Frame& f = t->frame;
  const cells::PageView view = f.view();
  if (f.inputBoxes) {
    for (auto& [id, box] : *f.inputBoxes) {
      if (box) box->setCells(view);
    }
  }
  const bool mono = state().monochrome;
  auto draw = [&](int x, int y, const cells::Cell& c) {
    if (c.ch == 0) return;
    // A wide character covers the next column; the screen leaves that
    // column's own cell (the page's empty second cell) undrawn.
    // The screen cell is passed whole: a hot path, and a style passed by
    // value after the marks would go through the stack.
    if (mono) {
      s->setCell(x, y + headerRows,
                 screen::Cell{c.ch == cells::kHalfBlock ? U' ' : c.ch, cells::screenMarks(c.marks),
                              screen::Style{.fg = screen::kWhite, .bg = screen::kBlack}});
    } else {
      s->setCell(x, y + headerRows,
                 screen::Cell{c.ch, cells::screenMarks(c.marks), screen::Style{.fg = c.fg, .bg = c.bg}});
    }
  };
  // A row at a time under one read lock: the same cells getCell gives.
  const int pageColumns = static_cast<int>(std::clamp<std::int64_t>(f.totalWidth - f.xScroll, 0, width));
  std::vector<cells::Cell> row(static_cast<std::size_t>(pageColumns));
  std::unique_ptr<bool[]> found(new bool[static_cast<std::size_t>(pageColumns) + 1]);
  for (int y = 0; y < height - headerRows; ++y) {
    if (f.xScroll >= 0 && pageColumns > 0)
      f.cells->loadRange((y + f.yScroll) * f.totalWidth + f.xScroll, pageColumns, row.data(), found.get());
    for (int x = 0; x < width; ++x) {
      if (x < pageColumns && f.xScroll >= 0 && found[static_cast<std::size_t>(x)]) {
        draw(x, y, row[static_cast<std::size_t>(x)]);
      } else {
        const cells::ColourPair hatch = cells::getHatchedCellColours(x);
        draw(x, y, {cells::kHalfBlock, hatch.lower, hatch.upper});
      }
    }
  }
  if (const auto& active = input_box::activeInputBox()) active->renderCursor(*s, view);
  overlayPageStatusMessage();
  s->show();
}

void overlayPageStatusMessage() {
  screen::Screen* s = state().screen;
  const tab::Tab* t = current();
  if (!s || !t) return;
  State& st = state();
  if (!st.notice.empty() && !st.noticeHeld && t->StatusMessage != st.noticeOver) st.notice.clear();
  const int height = s->size().second;
  writeString(0, height - 1, st.notice.empty() ? t->StatusMessage : st.notice);
}

void reverseCellColour(int x, int y) {
  screen::Screen* s = state().screen;
  if (!s) return;
  screen::Cell c = s->cell(x, y);
  c.style.reverse = true;
  s->setCell(x, y, c.ch, c.marks, c.style);
}

void urlBarFocus(bool on) {
  if (on) input_box::focusURLBar(current() ? current()->URI : std::string());
  else input_box::unfocusURLBar();
}

void urlBarFocusToggle() { urlBarFocus(!input_box::urlBarHasFocus()); }

bool monochromeMode() { return state().monochrome; }
void setMonochromeMode(bool on) { state().monochrome = on; }
void toggleMonochromeMode() {
  state().monochrome = !state().monochrome;
  renderCurrentTabWindow();
}

void showStatusNotice(std::string text) {
  State& st = state();
  st.notice = std::move(text);
  st.noticeHeld = false;
  const tab::Tab* t = current();
  if (t) st.noticeOver = t->StatusMessage;
  if (t && t->frame.cells) {
    renderCurrentTabWindow();
    return;
  }
  // Nothing of a page on screen yet (no tab, or a tab with no frame, which
  // draws nothing): the notice goes over the start-up screen.
  if (screen::Screen* s = st.screen) {
    const auto [width, height] = s->size();
    writeString(0, height - 1, st.notice);
    s->show();
    (void)width;
  }
}

const std::string& statusNotice() { return state().notice; }

void showHeldNotice(std::string text) {
  showStatusNotice(std::move(text));
  state().noticeHeld = true;
}

void endHeldNotice() {
  State& st = state();
  if (!st.noticeHeld) return;
  st.noticeHeld = false;
  st.notice.clear();
  if (current()) renderCurrentTabWindow();
}

void sendTtySize() {
  screen::Screen* s = state().screen;
  if (!s) return;
  const auto [width, height] = s->size();
  input_box::urlBarBox()->Width = width;
  tab::send("/tty_size," + std::to_string(width) + "," + std::to_string(height));
}

void installTabEffects(std::function<void()> quit) {
  if (!quit) quit = [] { firefox::quitVantle(); };
  tab::setEffects({.renderUI = renderUI,
                   .renderCurrentTabWindow = renderCurrentTabWindow,
                   .focusURLBar = [] { urlBarFocus(true); },
                   .quit = std::move(quit)});
}

void registerMessageHandlers() {
  installTabEffects();
  // The payloads are decoded where the reader received them.
  static_assert(comms::kReceiveSlack >= frame::kJSONPadding);
  comms::setHandler("/frame_text", [](const comms::Message& m) {
    tab::parseJSONFrameText(frame::PaddedJSON{m.rest(), m.restReadable()});
    renderCurrentTabWindow();
  });
  comms::setHandler("/frame_pixels", [](const comms::Message& m) {
    if (tab::parseJSONFramePixels(frame::PaddedJSON{m.rest(), m.restReadable()})) renderCurrentTabWindow();
  });
  comms::setHandler("/tab_state", [](const comms::Message& m) {
    tab::parseJSONTabState(frame::PaddedJSON{m.rest(), m.restReadable()});
    if (current()) renderUI();
  });
  comms::setTtySizeHook(sendTtySize);
  comms::setStatusNoticeHook([](std::string notice) { showStatusNotice(std::move(notice)); });
}

}  // namespace vantle::ui
