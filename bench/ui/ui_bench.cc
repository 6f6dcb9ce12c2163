// Redrawing a 200 × 60 page window from the cell store and showing it.
// Aim: well under 1 ms per redraw.
#include <benchmark/benchmark.h>

#include "config/testing.h"
#include "input_box/input_box.h"
#include "tab/tab.h"
#include "ui/ui.h"
#include "unit/ui/support/frames_json.h"

namespace {

using namespace vantle;

constexpr int kWidth = 200, kHeight = 60, kRows = 400;

struct Page {
  std::size_t bytes = 0;
  screen::Screen screen{kWidth, kHeight, [this](std::string_view b) { bytes += b.size(); }};

  Page() {
    (void)config::loadForTest("");
    tab::resetRegistry();
    input_box::resetForTests();
    tab::setSender([](std::string) {});
    ui::setupScreen(screen);
    tab::parseJSONTabState(testing::tabStateJSON(1, true, "Bench", "http://bench/"));
    const testing::Meta m{.id = 1, .sub_width = kWidth, .sub_height = 2 * kRows, .total_width = kWidth, .total_height = 2 * kRows};
    std::vector<std::string> text;
    std::vector<std::array<int, 3>> colours;
    for (int i = 0; i < kWidth * kRows; ++i) {
      text.push_back(i % 5 == 4 ? "" : std::string(1, static_cast<char>('a' + i % 26)));
      colours.push_back({i % 256, 0, 0});
    }
    tab::parseJSONFrameText(testing::textFrameJSON(m, text, colours));
    std::vector<std::array<int, 3>> px;
    for (int i = 0; i < kWidth * 2 * kRows; ++i) px.push_back({(i / 7) % 256, 90, 200});
    tab::parseJSONFramePixels(testing::pixelFrameJSON(m, px));
    ui::renderUI();
    ui::renderCurrentTabWindow();
  }
  ~Page() {
    ui::useScreen(nullptr);
    tab::resetRegistry();
  }
};

// Nothing changed since the last show: the cost of the walk itself.
void BM_RedrawUnchanged(benchmark::State& state) {
  Page p;
  for (auto _ : state) ui::renderCurrentTabWindow();
}

// A scroll step before every redraw: every cell of the window changes.
void BM_RedrawScrolled(benchmark::State& state) {
  Page p;
  auto& f = tab::registry().CurrentTab->frame;
  std::int64_t step = 0;
  for (auto _ : state) {
    f.yScroll = (++step % 2) * 3;
    ui::renderCurrentTabWindow();
  }
  state.counters["bytes/redraw"] = benchmark::Counter(static_cast<double>(p.bytes), benchmark::Counter::kAvgIterations);
}

// The cell reads alone, without the screen.
void BM_WindowCellReads(benchmark::State& state) {
  Page p;
  for (auto _ : state) {
    for (int y = 0; y < kHeight - ui::headerRows; ++y)
      for (int x = 0; x < kWidth; ++x) benchmark::DoNotOptimize(ui::getCell(x, y));
  }
}

BENCHMARK(BM_WindowCellReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedrawUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedrawScrolled)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
