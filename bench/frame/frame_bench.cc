// Applying big frames: a text frame and a pixel frame of 1040 × 1040 frame
// units (the big frame of a 80 × 40 terminal), each beside the bare parse of
// the same bytes by the JSON library. Aim: ingest within 1.5× the bare parse.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "frame/frame.h"
#include "unit/ui/support/frames_json.h"

namespace {

using namespace vantle;

constexpr int kSide = 1040;

const testing::Meta kMeta{.id = 1, .sub_width = kSide, .sub_height = kSide, .total_width = kSide, .total_height = kSide};

const std::string& textJSON() {
  static const std::string json = [] {
    const std::size_t cells = std::size_t{kSide} * (kSide / 2);
    std::vector<std::string> text(cells);
    std::vector<std::array<int, 3>> colours(cells);
    for (std::size_t i = 0; i < cells; ++i) {
      // Words and gaps, as a page of text has them.
      text[i] = (i % 7 == 6) ? "" : std::string(1, static_cast<char>('a' + i % 26));
      colours[i] = {static_cast<int>(i % 256), static_cast<int>((i / 3) % 256), 40};
    }
    return testing::textFrameJSON(kMeta, text, colours);
  }();
  return json;
}

const std::string& pixelJSON() {
  static const std::string json = [] {
    std::vector<std::array<int, 3>> px(std::size_t{kSide} * kSide);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = {static_cast<int>(i % 256), 128, static_cast<int>((i / 5) % 256)};
    return testing::pixelFrameJSON(kMeta, px);
  }();
  return json;
}

void bareParse(benchmark::State& state, const std::string& json) {
  for (auto _ : state) {
    boost::json::monotonic_resource mr;
    auto v = boost::json::parse(json, &mr);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_TextFrame_BareParse(benchmark::State& state) { bareParse(state, textJSON()); }
void BM_PixelFrame_BareParse(benchmark::State& state) { bareParse(state, pixelJSON()); }

// Decode and apply to a frame that already holds the page: the steady state
// of a page being scrolled.
void BM_TextFrame_Ingest(benchmark::State& state) {
  const std::string& json = textJSON();
  frame::Frame f;
  f.buildFrameText(*frame::decodeFrameText(json, nullptr));
  for (auto _ : state) {
    auto decoded = frame::decodeFrameText(json, nullptr);
    f.buildFrameText(*decoded);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_PixelFrame_Ingest(benchmark::State& state) {
  const std::string& json = pixelJSON();
  frame::Frame f;
  f.buildFrameText(*frame::decodeFrameText(textJSON(), nullptr));
  f.buildFramePixels(*frame::decodeFramePixels(json, nullptr));
  for (auto _ : state) {
    auto decoded = frame::decodeFramePixels(json, nullptr);
    f.buildFramePixels(*decoded);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

// The first frame of a page: every store is made anew.
void BM_TextFrame_IngestNewPage(benchmark::State& state) {
  const std::string& json = textJSON();
  for (auto _ : state) {
    frame::Frame f;
    f.buildFrameText(*frame::decodeFrameText(json, nullptr));
    benchmark::DoNotOptimize(f.cells);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

BENCHMARK(BM_TextFrame_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextFrame_Ingest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextFrame_IngestNewPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelFrame_BareParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelFrame_Ingest)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
