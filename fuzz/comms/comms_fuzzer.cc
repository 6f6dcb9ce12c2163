// Feeds outside bytes to the parsers of the bridge and the HTTP service and
// checks what must always hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "comms/comms.h"
#include "comms/internal/base64.h"
#include "http/service.h"

namespace {

// Turns each fuzz input into one call of a message, base64 or HTTP helper: the first byte modulo 8
// picks the case and the remaining bytes are its text. Broken properties end in abort(), which the
// fuzzer reports as a crash and which, unlike assert, stays active under NDEBUG. Cases 4 and 5
// check no result, so they find only crashes and sanitizer reports.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  // Without a first byte there is no case to pick, and size - 1 would wrap round.
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      comms::Message m(text);
      std::string joined(m.command());
      // Piece 0 is the command, so the loop starts at 1: "a,b,c" is rebuilt as "a" + ",b" + ",c".
      for (std::size_t i = 1; i < m.pieceCount(); ++i) joined += "," + std::string(m.piece(i));
      check(joined == text);
      // A text without a comma has one piece and is exempt, since the joining comma would be one
      // too many.
      check(m.pieceCount() == 1 || std::string(m.command()) + "," + std::string(m.rest()) == text);
      check(comms::incomingLogText(text).size() <= text.size());
      check(comms::outgoingLogText(text).size() <= text.size());
      break;
    }
    case 1: {
      std::string out, why;
      if (comms::internal::decodeBase64(text, out, why)) {
        check(out.size() <= text.size());
      } else {
        check(!why.empty());
      }
      break;
    }
    case 2: {
      std::string path = http::slashFix(text);
      check(path.find('/', 1) == std::string::npos && path.find('?') == std::string::npos);
      // The round trip gives back the text less one leading slash: "/a/b?c" must return as
      // "a/b?c".
      check(http::targetFromPath(path) == text.substr(!text.empty() && text[0] == '/' ? 1 : 0));
      break;
    }
    case 3: {
      auto r = http::deRecurseURL(text, {"text.vantle.test", "html.vantle.test"});
      if (r) check(r->size() <= text.size());
      break;
    }
    case 4: {
      http::TrustedProxies t;
      // The first NUL splits the text into a proxy entry and the request values; without one, the
      // whole text is the entry and rest is empty.
      std::size_t nul = text.find('\0');
      (void)t.add(text.substr(0, nul));
      std::string rest = nul == std::string::npos ? "" : text.substr(nul + 1);
      (void)http::clientAddress(rest, rest, rest, t);
      break;
    }
    case 5: {
      (void)http::acceptsGzip(text);
      (void)http::sniffContentType(text);
      (void)http::getRawTextMode(text, text);
      break;
    }
    case 6: {
      std::int64_t limit = 0;
      std::chrono::seconds period{};
      if (http::parseRate(text, limit, period).empty()) check(period.count() > 0);
      break;
    }
    case 7: {
      auto r = http::unpackResponse(text);
      check(r.text.size() <= text.size());
      break;
    }
  }
  return 0;
}
