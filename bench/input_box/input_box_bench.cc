// A key press in a text area of 10,000 characters: the edit, the rewrapping
// it causes, the message to the page, and the page window's redraw with the
// box over it. Goal: well under a millisecond per key.
#include <string>

#include <benchmark/benchmark.h>

#include "cells/cells.h"
#include "input_box/input_box.h"
#include "screen/keys.h"
#include "screen/screen.h"

namespace {

using namespace vantle;

constexpr int kScreenW = 120, kScreenH = 40;
constexpr std::int64_t kPageWidth = 120, kPageRows = 400;

std::u32string sampleText(std::size_t n) {
  const std::u32string words[] = {U"lorem", U"ipsum", U"d\u00f6lor", U"sit", U"\u65e5\u672c", U"amet,",
                                  U"consectetur", U"adipiscing", U"elit."};
  std::u32string text;
  for (std::size_t i = 0; text.size() < n; ++i) {
    text += words[i % std::size(words)];
    text += (i % 17 == 16) ? U'\n' : U' ';
  }
  text.resize(n);
  return text;
}

struct Fixture {
  screen::Screen scr{kScreenW, kScreenH, [](std::string_view) {}};
  cells::PageView page;
  std::shared_ptr<input_box::InputBox> box = input_box::newInputBox("bench");
  input_box::EditContext ctx;

  Fixture() {
    input_box::resetForTests();
    input_box::setSender([](std::string m) { benchmark::DoNotOptimize(m); });
    page.cells = cells::newCellsMap();
    page.totalWidth = kPageWidth;
    for (std::int64_t i = 0; i < kPageWidth * kPageRows; ++i) {
      page.cells->store(i, {U'.', screen::rgb(0, 0, 0), screen::rgb(250, 250, 250)});
    }
    box->X = 4;
    box->Y = 3;
    box->Width = 60;
    box->Height = 20;
    box->TagName = "TEXTAREA";
    box->FgColour = {20, 20, 20};
    box->isActive = true;
    box->text = sampleText(10000);
    box->textCursor = 5000;
    box->updateAllCursors();
    input_box::setActiveInputBox(box);
    // The page window follows the box's cursor, as the user would scroll.
    page.yScroll = std::max<std::int64_t>(0, box->Y + box->yScroll - 2);
    ctx.renderCurrentTabWindow = [this] { redraw(); };
  }
  ~Fixture() {
    input_box::setSender(nullptr);
    input_box::resetForTests();
  }

  void redraw() {
    box->setCells(page);
    for (int y = 0; y < kScreenH - cells::headerRows; ++y) {
      for (int x = 0; x < kScreenW; ++x) {
        const auto c = page.cells->load((y + page.yScroll) * kPageWidth + x);
        if (c) scr.setCell(x, y + cells::headerRows, c->ch, {.fg = c->fg, .bg = c->bg});
      }
    }
    box->renderCursor(scr, page);
    scr.show();
  }
};

// One typed character and one Backspace per iteration: two key presses, the
// text stays the same size.
void BM_TextAreaTypeAndDelete(benchmark::State& state) {
  Fixture f;
  const screen::KeyEvent typed{.key = screen::kKeyRune, .ch = U'x'};
  const screen::KeyEvent backspace{.key = screen::kKeyBackspace2};
  for (auto _ : state) {
    input_box::handleInputBoxInput(typed, f.ctx);
    input_box::handleInputBoxInput(backspace, f.ctx);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TextAreaTypeAndDelete)->Unit(benchmark::kMicrosecond);

// Down then Up: the cursor mapping runs the wrapping several times per key.
void BM_TextAreaDownAndUp(benchmark::State& state) {
  Fixture f;
  const screen::KeyEvent down{.key = screen::kKeyDown};
  const screen::KeyEvent up{.key = screen::kKeyUp};
  for (auto _ : state) {
    input_box::handleInputBoxInput(down, f.ctx);
    input_box::handleInputBoxInput(up, f.ctx);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_TextAreaDownAndUp)->Unit(benchmark::kMicrosecond);

// The page window alone, box included, without a key: what every redraw
// costs whatever the box does.
void BM_PageWindowRedraw(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.redraw();
}
BENCHMARK(BM_PageWindowRedraw)->Unit(benchmark::kMicrosecond);

// Wrapping a text that changed since the last call, as after every edit.
void BM_WrapTenThousand(benchmark::State& state) {
  multiline::MultiLine wrap;
  std::u32string texts[2] = {sampleText(10000), sampleText(10000)};
  texts[1][5000] = U'x';
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(wrap.convert(texts[++i % 2], 60));
}
BENCHMARK(BM_WrapTenThousand)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
