// The HTTP text service (--http-server-mode): answers GET /<address> with the
// page rendered as plain text, HTML or markup by the extension.
#pragma once

namespace vantle::http {

// Starts the service on `http-server.bind`:`http-server.port`; runs on the main
// event loop and does not return. Start-up failures end the program.
[[noreturn]] void HTTPServerStart();

}  // namespace vantle::http
