#include "base/runtime.h"

#include <atomic>

namespace vantle {
namespace {
std::atomic<bool> httpMode{false};
}  // namespace

boost::asio::io_context& mainContext() {
  // Never destroyed: the program ends through _Exit while handlers may still
  // be queued on it.
  static auto* io = new boost::asio::io_context(1);
  return *io;
}

bool httpServerModeActive() { return httpMode.load(std::memory_order_acquire); }
void setHttpServerModeActive() { httpMode.store(true, std::memory_order_release); }

}  // namespace vantle
