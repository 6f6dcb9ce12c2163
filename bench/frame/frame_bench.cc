// Applying big frames: a text frame and a pixel frame of 1040 × 1040 frame
// units (the big frame of a 80 × 40 terminal), each beside a bare simdjson
// on-demand walk of the same bytes (every value read, nothing kept) and,
// end to end from the received message to the cells stored, beside
// Python's json.loads of the same bytes, timed in the same run.
// Aims: ingest within 1.5× the bare walk; end to end within 0.3× json.loads.
//
//   build/bench/frame/frame_bench --benchmark_enable_random_interleaving=true
//   (the ratios are printed at the end: ingest / walk from back-to-back
//   pairs, which a shared machine's changing load disturbs least, and
//   between the fastest of each benchmark's repetitions)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <simdjson.h>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "comms/comms.h"
#include "config/testing.h"
#include "base/log.h"
#include "frame/frame.h"
#include "tab/tab.h"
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

// A message as the WebSocket reader holds it: the bytes with the slack it
// keeps after them.
struct Received {
  std::string buffer;
  std::size_t size = 0;
  comms::Message message() const { return comms::Message(std::string_view(buffer).substr(0, size), buffer.size()); }
};
Received received(std::string_view command, const std::string& json) {
  Received r;
  r.buffer = std::string(command) + "," + json;
  r.size = r.buffer.size();
  r.buffer.append(comms::kReceiveSlack, '\0');
  return r;
}
frame::PaddedJSON padded(const std::string& json) {
  static std::map<const std::string*, std::string> copies;
  auto& copy = copies[&json];
  if (copy.empty()) copy = json + std::string(frame::kJSONPadding, '\0');
  return {std::string_view(copy).substr(0, json.size()), copy.size()};
}

// Every value read as its type, nothing kept: what any decoder must do.
std::int64_t walk(simdjson::ondemand::value v) {
  using simdjson::ondemand::json_type;
  switch (v.type().value()) {
    case json_type::object: {
      std::int64_t n = 0;
      for (auto f : v.get_object()) {
        n += static_cast<std::int64_t>(f.unescaped_key().value().size());
        n += walk(f.value());
      }
      return n;
    }
    case json_type::array: {
      std::int64_t n = 0;
      for (auto e : v.get_array()) {
        std::int64_t i = 0;
        std::string_view s;
        // The lists' common cases first, as a decoder reads them.
        if (e.get_int64().get(i) == simdjson::SUCCESS) n += i;
        else if (e.get_string().get(s) == simdjson::SUCCESS) n += static_cast<std::int64_t>(s.size());
        else n += walk(e.value());
      }
      return n;
    }
    case json_type::string:
      return static_cast<std::int64_t>(v.get_string().value().size());
    case json_type::number:
      return static_cast<std::int64_t>(v.get_double().value());
    case json_type::boolean:
      return v.get_bool().value() ? 1 : 0;
    case json_type::null:
      return v.is_null().value() ? 0 : 1;
  }
  return 0;
}

std::int64_t walkOnce(simdjson::ondemand::parser& parser, const frame::PaddedJSON& in) {
  auto doc = parser.iterate(simdjson::padded_string_view(in.text, in.capacity)).value();
  std::int64_t n = 0;
  for (auto f : doc.get_object()) n += walk(f.value());
  return n;
}

void bareWalk(benchmark::State& state, const std::string& json) {
  const frame::PaddedJSON in = padded(json);
  simdjson::ondemand::parser parser;
  for (auto _ : state) benchmark::DoNotOptimize(walkOnce(parser, in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_TextFrame_BareWalk(benchmark::State& state) { bareWalk(state, textJSON()); }
void BM_PixelFrame_BareWalk(benchmark::State& state) { bareWalk(state, pixelJSON()); }

// Decode and apply to a frame that already holds the page: the steady state
// of a page being scrolled.
void BM_TextFrame_Ingest(benchmark::State& state) {
  const frame::PaddedJSON in = padded(textJSON());
  frame::Frame f;
  const frame::FrameFor to = [&](const frame::FrameMeta&) { return &f; };
  frame::applyFrameText(in, to, nullptr);
  for (auto _ : state) {
    frame::applyFrameText(in, to, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textJSON().size()));
}

void BM_PixelFrame_Ingest(benchmark::State& state) {
  const frame::PaddedJSON in = padded(pixelJSON());
  frame::Frame f;
  const frame::FrameFor to = [&](const frame::FrameMeta&) { return &f; };
  frame::applyFrameText(padded(textJSON()), to, nullptr);
  frame::applyFramePixels(in, to, nullptr);
  for (auto _ : state) {
    frame::applyFramePixels(in, to, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixelJSON().size()));
}

// The first frame of a page: every store is made anew.
void BM_TextFrame_IngestNewPage(benchmark::State& state) {
  const frame::PaddedJSON in = padded(textJSON());
  for (auto _ : state) {
    frame::Frame f;
    frame::applyFrameText(in, [&](const frame::FrameMeta&) { return &f; }, nullptr);
    benchmark::DoNotOptimize(f.cells);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * textJSON().size()));
}

// From the message as the reader received it to the tab's cells stored:
// the dispatch by command word, the tab look-up and the frame.
void endToEnd(benchmark::State& state, const Received& r, std::size_t jsonBytes) {
  for (auto _ : state) {
    comms::handleWebextensionCommand(r.message());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jsonBytes));
}

void setUpTab() {
  static bool done = [] {
    log::setupLogging(false);
    config::loadForTest("");
    comms::setHandler("/frame_text", [](const comms::Message& m) {
      tab::parseJSONFrameText(frame::PaddedJSON{m.rest(), m.restReadable()});
    });
    comms::setHandler("/frame_pixels", [](const comms::Message& m) {
      tab::parseJSONFramePixels(frame::PaddedJSON{m.rest(), m.restReadable()});
    });
    tab::ensureTabExists(1);
    tab::parseJSONFrameText(textJSON());
    return true;
  }();
  (void)done;
}

void BM_TextFrame_EndToEnd(benchmark::State& state) {
  setUpTab();
  static const Received r = received("/frame_text", textJSON());
  endToEnd(state, r, textJSON().size());
}

void BM_PixelFrame_EndToEnd(benchmark::State& state) {
  setUpTab();
  static const Received r = received("/frame_pixels", pixelJSON());
  endToEnd(state, r, pixelJSON().size());
}

// The machine is shared: the fastest of the repetitions is the figure that
// other work on it disturbs least, and the ratios are taken between those.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
#define FRAME_BENCHMARK(f) \
  BENCHMARK(f)->Unit(benchmark::kMillisecond)->Repetitions(7)->ComputeStatistics("min", fastest)
FRAME_BENCHMARK(BM_TextFrame_BareWalk);
FRAME_BENCHMARK(BM_TextFrame_Ingest);
FRAME_BENCHMARK(BM_TextFrame_IngestNewPage);
FRAME_BENCHMARK(BM_TextFrame_EndToEnd);
FRAME_BENCHMARK(BM_PixelFrame_BareWalk);
FRAME_BENCHMARK(BM_PixelFrame_Ingest);
FRAME_BENCHMARK(BM_PixelFrame_EndToEnd);

// Python's json.loads of the same bytes, best of five, in milliseconds; a
// negative value when python3 cannot be run.
double pythonLoadsMs(const std::string& json) {
  char path[] = "/tmp/vantle-frame-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  std::ofstream(path, std::ios::binary) << json;
  const std::string cmd = std::string("python3 -c 'import json,sys,time\n"
                                      "s=open(sys.argv[1]).read()\n"
                                      "b=1e9\n"
                                      "for _ in range(5):\n"
                                      " t=time.perf_counter();json.loads(s);b=min(b,time.perf_counter()-t)\n"
                                      "print(b*1000)' ") +
                          path;
  double ms = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
    pclose(p);
  }
  std::remove(path);
  return ms;
}

// Collects the CPU times per benchmark to print the ratios after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") ms_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double ms(const std::string& name) const {
    auto it = ms_.find(name);
    return it == ms_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> ms_;
};

double threadCPUms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Ingest / bare walk measured in pairs: the two back to back, in turns
// first, 41 times; the median and the quartiles of the pairs' ratios in
// thread CPU time. The machine's load changes over seconds, and both
// halves of a pair see much the same.
struct PairedRatio {
  double median = 0, low = 0, high = 0;  // of the ratios
  double walkMs = 0, ingestMs = 0;        // medians
};
PairedRatio pairedRatio(const std::string& json, bool text) {
  const frame::PaddedJSON in = padded(json);
  simdjson::ondemand::parser parser;
  frame::Frame f;
  const frame::FrameFor to = [&](const frame::FrameMeta&) { return &f; };
  frame::applyFrameText(padded(textJSON()), to, nullptr);
  auto ingest = [&] { text ? frame::applyFrameText(in, to, nullptr) : frame::applyFramePixels(in, to, nullptr); };
  ingest();
  benchmark::DoNotOptimize(walkOnce(parser, in));
  std::vector<double> ratios, walks, ingests;
  for (int round = 0; round < 41; ++round) {
    double walkMs = 0, ingestMs = 0;
    for (int half = 0; half < 2; ++half) {
      const bool walkNow = (half == 0) == (round % 2 == 0);
      // Each timed run follows an untimed one of its own kind, so that
      // both find their data in the caches, as each benchmark above does.
      double t0 = 0;
      for (int run = 0; run < 2; ++run) {
        t0 = threadCPUms();
        if (walkNow) benchmark::DoNotOptimize(walkOnce(parser, in));
        else ingest();
      }
      (walkNow ? walkMs : ingestMs) = threadCPUms() - t0;
    }
    ratios.push_back(ingestMs / walkMs);
    walks.push_back(walkMs);
    ingests.push_back(ingestMs);
  }
  const auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  PairedRatio out{median(ratios), ratios[ratios.size() / 4], ratios[ratios.size() * 3 / 4]};
  out.walkMs = median(walks);
  out.ingestMs = median(ingests);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With --benchmark_filter matching nothing, only the pairs are measured.
  for (const char* kind : {"TextFrame", "PixelFrame"}) {
    const std::string k = kind;
    const std::string& json = k == "TextFrame" ? textJSON() : pixelJSON();
    const double walkMs = reporter.ms("BM_" + k + "_BareWalk");
    const double ingestMs = reporter.ms("BM_" + k + "_Ingest");
    const double e2eMs = reporter.ms("BM_" + k + "_EndToEnd");
    const PairedRatio paired = pairedRatio(json, k == "TextFrame");
    std::printf("%-10s ingest / bare walk = %.2f in pairs (quartiles %.2f to %.2f; medians %.1f / %.1f ms)", kind,
                paired.median, paired.low, paired.high, paired.ingestMs, paired.walkMs);
    if (walkMs > 0 && ingestMs > 0) std::printf(", %.2f between fastest runs", ingestMs / walkMs);
    std::printf(" (aim <= 1.5)");
    const double pyMs = e2eMs > 0 ? pythonLoadsMs(json) : -1;
    if (pyMs > 0) std::printf("; end to end / python json.loads = %.1f / %.1f ms = %.2f (aim <= 0.3)", e2eMs, pyMs, e2eMs / pyMs);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
