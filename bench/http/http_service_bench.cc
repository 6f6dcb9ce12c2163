// Requests per second and time per request through the whole service: HTTP
// client -> handler chain -> "/raw_text_request" over the WebSocket -> the
// stand-in extension's instant reply -> answer. 1, 4 and 16 clients at once,
// each request on a new connection as most clients of the service do.
//
//   ./bench_http_service --benchmark_counters_tabular=true
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>

#include "comms/comms.h"
#include "config/testing.h"
#include "base/log.h"
#include "base/runtime.h"
#include "http/http_server.h"
#include "http_client.h"
#include "stand_in.h"

namespace {

using vantle::http::testing::StandInExtension;

std::optional<std::string> reply(const StandInExtension::Request& r) {
  return StandInExtension::pageJSON(std::string(2000, 'p') + r.url, 5, "3");
}

// The order of the steps matters: the ports go into the configuration before either server starts,
// and the extension connects last, when there is a WebSocket server to meet it.
struct Service {
  Service() {
    vantle::log::setupLogging(false);
    wsPort = vantle::testing::freeLoopbackPort();
    // Both servers need a port of their own, so the draw is repeated until the two differ.
    do httpPort = vantle::testing::freeLoopbackPort();
    while (httpPort == wsPort);
    std::string toml = "http-server-mode = true\n[vantle]\nwebsocket-port = " + std::to_string(wsPort) +
                       "\n[http-server]\nport = " + std::to_string(httpPort) + "\n";
    if (auto err = vantle::config::loadForTest(toml); !err.empty()) std::abort();
    vantle::setHttpServerModeActive();
    vantle::comms::startWebSocketServer();
    vantle::http::startHTTPService();
    // The work guard keeps run() from returning while no handler is queued; without it the loop
    // could end before the first request.
    loop = std::thread([] {
      auto work = boost::asio::make_work_guard(vantle::mainContext());
      vantle::mainContext().run();
    });
    extension = std::make_unique<StandInExtension>(reply);
    if (!extension->connect(wsPort)) std::abort();
  }
  unsigned short wsPort = 0, httpPort = 0;
  std::thread loop;
  std::unique_ptr<StandInExtension> extension;
};

// Initialising a function-local static is thread-safe, so 16 benchmark threads arriving together
// still build one service. Since it is never deleted, the destructor of the still joinable loop
// thread, which would terminate the process, does not run.
Service& service() {
  static auto* s = new Service;  // lives until the process ends
  return *s;
}

void BM_RenderedPage(benchmark::State& state) {
  service();
  std::string target = "/https://example.com/page/" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto r = vantle::http::testing::httpGet(service().httpPort, target, {{"Accept-Encoding", "gzip"}});
    if (r.status != 200) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(("status " + std::to_string(r.status) + " " + r.error).c_str());
      break;
    }
    benchmark::DoNotOptimize(r.body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderedPage)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FixedAnswer(benchmark::State& state) {
  service();
  for (auto _ : state) {
    // This path is answered without the extension, so beside BM_RenderedPage it shows what the
    // WebSocket round trip adds.
    auto r = vantle::http::testing::httpGet(service().httpPort, "/robots.txt");
    if (r.status != 200) {
      state.SkipWithError(("status " + std::to_string(r.status)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FixedAnswer)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
