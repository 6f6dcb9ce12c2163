#include "firefox/internal/control.h"

#include <thread>

#include <exception>

#include <boost/asio/executor_work_guard.hpp>

#include "base/log.h"

namespace vantle::firefox::internal {

boost::asio::io_context& controlContext() {
  // Never destroyed: the process ends through Shutdown while this thread may
  // still be inside a handler.
  static auto* io = [] {
    auto* context = new boost::asio::io_context(1);
    std::thread([context] {
      auto guard = boost::asio::make_work_guard(*context);
      for (;;) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          log::error("Firefox control handler failed", {{"error", e.what()}});
        }
      }
    }).detach();
    return context;
  }();
  return *io;
}

}  // namespace vantle::firefox::internal
