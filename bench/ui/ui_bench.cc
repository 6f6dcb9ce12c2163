// Redrawing a 200 × 60 page window from the cell store and showing it, in
// each colour depth; and a plain page of words (blanks between them over one
// background colour), whose bytes the blank-cell rule cuts.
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

enum class Kind { kBusy, kPlain };

struct Page {
  std::size_t bytes = 0;
  screen::Screen screen{kWidth, kHeight, [this](std::string_view b) { bytes += b.size(); }};

  explicit Page(Kind kind = Kind::kBusy, screen::ColourDepth depth = screen::ColourDepth::kTrueColour) {
    (void)config::loadForTest("");
    tab::resetRegistry();
    input_box::resetForTests();
    tab::setSender([](std::string) {});
    ui::setupScreen(screen);
    screen.setColourDepth(depth);
    tab::parseJSONTabState(testing::tabStateJSON(1, true, "Bench", "http://bench/"));
    const testing::Meta m{.id = 1, .sub_width = kWidth, .sub_height = 2 * kRows, .total_width = kWidth, .total_height = 2 * kRows};
    std::vector<std::string> text;
    std::vector<std::array<int, 3>> colours;
    // Plain: black words of 2 to 9 letters, one blank between them, on white.
    const std::string_view prose = "The northern beacon was lit at dusk and seen from every farm ";
    for (int i = 0; i < kWidth * kRows; ++i) {
      if (kind == Kind::kPlain) {
        const char c = prose[static_cast<std::size_t>(i) % prose.size()];
        text.push_back(c == ' ' ? "" : std::string(1, c));
        colours.push_back({0, 0, 0});
      } else {
        text.push_back(i % 5 == 4 ? "" : std::string(1, static_cast<char>('a' + i % 26)));
        colours.push_back({i % 256, 0, 0});
      }
    }
    tab::parseJSONFrameText(testing::textFrameJSON(m, text, colours));
    std::vector<std::array<int, 3>> px;
    for (int i = 0; i < kWidth * 2 * kRows; ++i)
      px.push_back(kind == Kind::kPlain ? std::array<int, 3>{255, 255, 255} : std::array<int, 3>{(i / 7) % 256, 90, 200});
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
// The argument is the colour depth: 0 24-bit, 1 256 colours, 2 16 colours.
void redrawScrolled(benchmark::State& state, Kind kind) {
  Page p(kind, static_cast<screen::ColourDepth>(state.range(0)));
  auto& f = tab::registry().CurrentTab->frame;
  std::int64_t step = 0;
  for (auto _ : state) {
    f.yScroll = (++step % 2) * 3;
    ui::renderCurrentTabWindow();
  }
  state.counters["bytes/redraw"] = benchmark::Counter(static_cast<double>(p.bytes), benchmark::Counter::kAvgIterations);
}

void BM_RedrawScrolled(benchmark::State& state) { redrawScrolled(state, Kind::kBusy); }

// The same on the plain page of words.
void BM_RedrawScrolledPlain(benchmark::State& state) { redrawScrolled(state, Kind::kPlain); }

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
BENCHMARK(BM_RedrawScrolled)->Unit(benchmark::kMicrosecond)->DenseRange(0, 2);
BENCHMARK(BM_RedrawScrolledPlain)->Unit(benchmark::kMicrosecond)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
