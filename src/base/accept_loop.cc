/*
 * Keeps one asynchronous accept pending at a time and passes each new connection to a callback.
 * The handler of one accept starts the next, directly after serving or through a timer after an
 * error. The loop object is owned by its pending handlers alone, so it goes away when none is
 * queued.
 */
#include "base/accept_loop.h"

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "base/runtime.h"

namespace vantle {

namespace {

struct AcceptLoop : std::enable_shared_from_this<AcceptLoop> {
  boost::asio::ip::tcp::acceptor& acceptor;
  std::string failure;
  std::function<void(boost::asio::ip::tcp::socket)> serve;

  AcceptLoop(boost::asio::ip::tcp::acceptor& a, std::string f, std::function<void(boost::asio::ip::tcp::socket)> s)
      : acceptor(a), failure(std::move(f)), serve(std::move(s)) {}

  void next() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec,
                                                      boost::asio::ip::tcp::socket socket) {
      // Returning without a new accept drops the last reference and so frees the loop.
      if (ec == boost::asio::error::operation_aborted) return;
      if (ec) {
        log::error(self->failure, {{"error", ec.message()}});
        auto timer = std::make_shared<boost::asio::steady_timer>(mainContext(), std::chrono::milliseconds(100));
        // The handler holds the timer as well as the loop; without that the timer would be
        // destroyed on return and its wait cancelled.
        timer->async_wait([self, timer](boost::system::error_code) { self->next(); });
        return;
      }
      self->serve(std::move(socket));
      self->next();
    });
  }
};

}  // namespace

void acceptConnections(boost::asio::ip::tcp::acceptor& acceptor, std::string failure,
                       std::function<void(boost::asio::ip::tcp::socket)> serve) {
  std::make_shared<AcceptLoop>(acceptor, std::move(failure), std::move(serve))->next();
}

}  // namespace vantle
