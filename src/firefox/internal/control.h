// The Firefox unit's own event loop: Marionette reply reads and the signal
// watch run here, on one thread started on first use, so they work before
// the program's main loop runs and never wait on it.
#pragma once

#include <boost/asio/io_context.hpp>

namespace vantle::firefox::internal {

boost::asio::io_context& controlContext();

}  // namespace vantle::firefox::internal
