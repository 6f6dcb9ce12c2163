// The HTTP text service (--http-server-mode): answers GET /<address> with the
// page rendered as plain text, HTML or markup by the extension.
//
// Everything runs on the main event loop: the listener, one session per
// connection, and each request's wait for its page (a timer that the page's
// "/raw_text" reply cancels), so any number of requests wait side by side.
#pragma once

namespace vantle::http {

// Sets the HTTP mode, starts Firefox and the WebSocket server, then the
// service on `http-server.bind`:`http-server.port` (prepared before the
// browser was launched), and runs the main event loop; does not return.
// Start-up failures end the program.
[[noreturn]] void HTTPServerStart();

// The service's start-up checks, before any browser is started: reads its
// settings (a bad `http-server.rate-limit`, an invalid blocking pattern or
// proxy address ends the program with a message naming it), takes the
// extension's "/raw_text" replies and binds `http-server.bind`:`port` (an
// address in use ends the program: "listen tcp <bind>:<port>: <reason>").
// Clients are still refused: nothing listens yet. Once only.
void prepareHTTPService();

// The service alone: prepareHTTPService() unless done, then listens. Returns
// once listening; serving happens on the main event loop.
void startHTTPService();

}  // namespace vantle::http
