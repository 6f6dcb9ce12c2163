// The program's main event loop.
//
// One io_context thread owns the page model (tabs, frames, cells, input boxes,
// URL bar) and all drawing. The WebSocket server, terminal input, signals and
// timers run as async operations on it, so the model needs no locks. Other
// threads hand work to it with boost::asio::post(mainContext(), ...).
#pragma once

#include <boost/asio/io_context.hpp>

namespace vantle {

boost::asio::io_context& mainContext();

// The run mode, fixed at start-up.
bool httpServerModeActive();
void setHttpServerModeActive();

}  // namespace vantle
