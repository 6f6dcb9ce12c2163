// The HTTP mode's start-up, apart from the service so that the service's
// tests need no Firefox.
#include "comms/comms.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/shutdown.h"
#include "firefox/firefox.h"
#include "http/http_server.h"

#include <boost/asio/executor_work_guard.hpp>

namespace vantle::http {

void HTTPServerStart() {
  setHttpServerModeActive();
  firefox::StartFirefox();
  comms::startWebSocketServer();
  log::info("Starting Vantle HTTP server");
  startHTTPService();
  auto work = boost::asio::make_work_guard(mainContext());
  mainContext().run();
  Shutdown(Error::plain("The HTTP server stopped"));
}

}  // namespace vantle::http
