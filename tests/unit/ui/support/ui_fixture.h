// A whole terminal UI for tests: the real screen layer writing into a
// libvterm terminal, a fresh settings store, tab registry and input boxes,
// and the messages meant for the extension collected in order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/testing.h"
#include "input_box/input_box.h"
#include "support/vterm_terminal.h"
#include "tab/tab.h"
#include "ui/ui.h"
#include "unit/ui/support/frames_json.h"

namespace vantle::testing {

class UiFixture : public ::testing::Test {
 protected:
  explicit UiFixture(int width = 80, int height = 24, std::string toml = "", std::vector<std::string> args = {})
      : term(width, height),
        screen(width, height, [this](std::string_view b) { term.feed(b); }),
        toml_(std::move(toml)),
        args_(std::move(args)) {}

  void SetUp() override {
    ASSERT_EQ(config::loadForTest(toml_, args_), "");
    tab::resetRegistry();
    input_box::resetForTests();
    ui::setupScreen(screen);
    // What the tests expect unless their settings say otherwise: 24-bit
    // colour and titles, whatever terminal runs the tests.
    ui::applyTerminalTraits(screen, screen::TerminalEnv{.term = "xterm-256color", .colorterm = "truecolor"});
    ui::showStatusNotice("");
    auto collect = [this](std::string m) { sent.push_back(std::move(m)); };
    tab::setSender(collect);
    input_box::setSender(collect);
    ui::installTabEffects([this] { ++quits; });
  }
  void TearDown() override {
    tab::setSender({});
    input_box::setSender({});
    tab::setEffects({});
    tab::resetRegistry();
    input_box::resetForTests();
    ui::useScreen(nullptr);
  }

  // A tab state as the extension sends it, then what the dispatcher does.
  void tabState(std::int64_t id, bool active, const std::string& title, const std::string& uri = "",
                const std::string& status = "") {
    tab::parseJSONTabState(tabStateJSON(id, active, title, uri, "parsing_complete", status));
    if (tab::registry().CurrentTab) ui::renderUI();
  }
  void frameText(const std::string& json) {
    tab::parseJSONFrameText(json);
    ui::renderCurrentTabWindow();
  }
  void framePixels(const std::string& json) {
    tab::parseJSONFramePixels(json);
    ui::renderCurrentTabWindow();
  }
  // A page of `rows` cell rows, as wide as the terminal, every cell `text`
  // in colour `ink` over pixels `upper` / `lower`.
  void page(std::int64_t id, std::int64_t rows, const std::string& text = "", std::array<int, 3> ink = {0, 0, 0},
            std::array<int, 3> upper = {200, 200, 200}, std::array<int, 3> lower = {100, 100, 100}) {
    const int width = screen.size().first;
    const Meta m{.id = id, .sub_width = width, .sub_height = 2 * rows, .total_width = width, .total_height = 2 * rows};
    frameText(uniformTextFrameJSON(m, text, ink));
    framePixels(twoTonePixelFrameJSON(m, upper, lower));
  }

  std::vector<std::string> takeSent() { return std::exchange(sent, {}); }

  VtermTerminal term;
  screen::Screen screen;
  std::vector<std::string> sent;
  int quits = 0;

 private:
  std::string toml_;
  std::vector<std::string> args_;
};

}  // namespace vantle::testing
