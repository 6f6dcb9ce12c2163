// Accepting connections for as long as the program runs, on the main loop.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace vantle {

// Hands each accepted socket to `serve`. A failed accept (out of
// descriptors, say) is logged as `failure` and tried again after a pause
// instead of spinning; a closed acceptor ends the loop. `acceptor` must
// outlive it.
void acceptConnections(boost::asio::ip::tcp::acceptor& acceptor, std::string failure,
                       std::function<void(boost::asio::ip::tcp::socket)> serve);

}  // namespace vantle
