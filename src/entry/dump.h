// The one-shot dump: `vantle --dump[=plain|html|markup] URL...` prints each
// page on standard output, the way the HTTP text service renders it, and
// exits. No terminal is opened or touched, and no HTTP port either.
//
//   vantle --dump https://example.org/ | less
//   vantle --dump=html --columns 120 https://a.example/ https://b.example/ > pages
//
// The run borrows the HTTP service's road: Firefox and the bridge start as for
// the service, each address goes out as "/raw_text_request" with the form's
// mode word, and the page's serialiser answers it through the bridge.
#pragma once

#include <string>
#include <vector>

namespace vantle {

// Exit status 0 when every page was printed; 1 when one could not be loaded
// (each such page's reason is one line on standard error, the others are
// printed), when standard output could not be written, or when the run was
// interrupted; 2 when no address was given (after a line saying so).
//
// Pages are fetched a few at a time and printed in the order given, each
// after a line holding a form feed but the first. Each waits at most
// `http-server.timeout` seconds, and the page is rendered with the
// service's `http-server.render_delay`, `--columns` columns wide.
//
// Loopback and private addresses are allowed: the user names them, as with
// any browser; the HTTP service's refusal protects it from its clients.
[[noreturn]] void dumpEntry(const std::vector<std::string>& addresses);

}  // namespace vantle
