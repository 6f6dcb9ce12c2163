// show() on a 200x60 screen of 24-bit colour cells: everything changed (in
// each colour depth: 0 24-bit, 1 256 colours, 2 16 colours), one per cent
// changed, nothing changed; and the input decoder's throughput.
// Bytes sent per show() are reported as the counter "bytes".
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "screen/key_decoder.h"
#include "screen/screen.h"

namespace {

using namespace vantle::screen;

// Times Screen::show() and KeyDecoder::feed() with Google Benchmark. The show benchmarks give the
// Screen a callback that only adds up the bytes handed to it. Each of them calls init(), paints
// and shows one frame, then sets the count back to 0, so the first full draw stays out of the
// figures. The count is declared before the Screen and so outlives the callback that refers to it.
constexpr int kWidth = 200, kHeight = 60;

// Page-like content: half blocks in changing pixel colours, some text.
void paint(Screen& s, int frame) {
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // One frame further moves v by 31 modulo 256, so both colours of every cell differ from the
      // frame before: cell (1, 2) has v = 64 in frame 1 and 95 in frame 2.
      int v = (x * 7 + y * 13 + frame * 31) & 0xff;
      char32_t ch = (x + y) % 9 == 0 ? U'a' + static_cast<char32_t>((x + frame) % 26) : U'\u2584';
      s.setCell(x, y, ch, {rgb(v, 255 - v, (v * 3) & 0xff), rgb((v + 40) & 0xff, v, 128), false});
    }
  }
}

void BM_ShowAllChanged(benchmark::State& state) {
  std::size_t bytes = 0;
  Screen s(kWidth, kHeight, [&](std::string_view b) { bytes += b.size(); });
  s.init();
  s.setColourDepth(static_cast<ColourDepth>(state.range(0)));
  paint(s, 0);
  s.show();
  int frame = 1;
  std::size_t shows = 0;
  bytes = 0;
  for (auto _ : state) {
    // Painting sets all 12000 cells, so it is kept out of the measured time.
    state.PauseTiming();
    paint(s, frame++);
    state.ResumeTiming();
    s.show();
    ++shows;
  }
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(shows);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ShowAllChanged)->DenseRange(0, 2);

void BM_ShowOnePercentChanged(benchmark::State& state) {
  std::size_t bytes = 0;
  Screen s(kWidth, kHeight, [&](std::string_view b) { bytes += b.size(); });
  s.init();
  paint(s, 0);
  s.show();
  std::mt19937 rng(7);
  // 120 draws per round. Positions may repeat, so at most 120 different cells are touched; the
  // fixed seed repeats the same sequence in each run.
  const int changes = kWidth * kHeight / 100;
  std::size_t shows = 0;
  bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < changes; ++i) {
      int x = static_cast<int>(rng() % kWidth), y = static_cast<int>(rng() % kHeight);
      int v = static_cast<int>(rng() & 0xff);
      s.setCell(x, y, U'\u2584', {rgb(v, v, 255 - v), rgb(255 - v, v, v), false});
    }
    state.ResumeTiming();
    s.show();
    ++shows;
  }
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(shows);
}
BENCHMARK(BM_ShowOnePercentChanged);

void BM_ShowNothingChanged(benchmark::State& state) {
  std::size_t bytes = 0;
  Screen s(kWidth, kHeight, [&](std::string_view b) { bytes += b.size(); });
  s.init();
  paint(s, 0);
  s.show();
  bytes = 0;
  for (auto _ : state) s.show();
  // The sum over all iterations, undivided, so even one byte sent by a single show() is visible.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ShowNothingChanged);

void BM_DecodeInput(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 200; ++i) {
    input += "hello \xc3\xa9\xe6\x97\xa5";
    // With the 11 bytes of text above, one round is 68 bytes and the whole input 13600.
    input += "\x1b[1;5A\x1b[6~\x1bm\x1b[<35;120;40M\x1b[<0;3;4M\x1b[<0;3;4m\x1b[<65;9;9M\x1bOP\x11";
  }
  KeyDecoder d;
  d.setScreenSize(kWidth, kHeight);
  std::size_t events = 0;
  auto emit = [&](const Event&) { ++events; };
  for (auto _ : state) d.feed(input, emit);
  state.SetBytesProcessed(static_cast<int64_t>(input.size() * state.iterations()));
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_DecodeInput);

}  // namespace

BENCHMARK_MAIN();
