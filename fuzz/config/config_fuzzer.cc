// Feeds outside bytes to every parser of start-up: request URIs, the command
// line, config.toml and the log's quoting, and checks what must always hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "config/config.h"
#include "config/flags.h"
#include "config/request_uri.h"
#include "config/testing.h"
#include "base/log.h"

namespace {

// Runs one start-up parser per input, chosen by the first byte modulo 4, on the remaining bytes,
// and aborts when a property fails. The configuration case works on shared state: loadForTest
// fills it, and the settings are read back only when it returns an empty error.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      bool kept = vantle::config::isRequestURI(text);
      // As unsigned char, bytes from 0x80 up count as 128 to 255 and pass; as signed values they
      // would fall below 0x20.
      for (unsigned char c : text) check(!kept || (c >= 0x20 && c != 0x7f));
      break;
    }
    case 1: {
      std::vector<std::string> args;
      std::size_t start = 0;
      // Running to i == size stores the last argument too: "a\0b" gives "a" and "b", and an empty
      // text gives one empty argument.
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
          args.push_back(text.substr(start, i - start));
          start = i + 1;
        }
      }
      auto r = vantle::config::parseFlags(args);
      check(r.ok() || r.help || !r.error.empty());
      if (r.ok()) check(r.commandLine.positional.size() + r.commandLine.given.size() <= args.size());
      break;
    }
    case 2: {
      if (vantle::config::loadForTest(text).empty()) {
        std::string json = vantle::config::settingsJSON();
        check(json.find_first_of("<>&") == std::string::npos);
        boost::system::error_code ec;
        // With an error code, malformed JSON is reported through ec instead of an exception.
        auto v = boost::json::parse(json, ec);
        check(!ec && v.is_object());
        vantle::config::getStringList("tty.keys.next-tab");
        vantle::config::getInt("http-server.port");
      }
      break;
    }
    case 3: {
      std::string q = vantle::log::quoteValue(text);
      check(!q.empty());
      for (unsigned char c : q) check(c >= 0x20 && c != 0x7f);
      // The size test rules out a lone quote, which would be its own first and last character.
      if (q[0] == '"') check(q.size() >= 2 && q.back() == '"');
      break;
    }
  }
  return 0;
}
