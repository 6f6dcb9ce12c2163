// The one JSON reader of the extension's frames and tab states: simdjson's
// on-demand parser walking the bytes where the receiver already holds them.
// Values are read as they are met; nothing builds a tree first.
//
//   bool ok = withDocument(frame::PaddedJSON{text, capacity}, &error,
//                          [&](ondemand::document& doc) { ... });
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "frame/frame.h"
#include "frame/json_number.h"

namespace vantle::frame::reader {

namespace ondemand = simdjson::ondemand;

static_assert(kJSONPadding >= simdjson::SIMDJSON_PADDING);

// Thrown by the readers below and caught by withDocument: the text is JSON
// but not of the record's shape.
struct ShapeError {
  std::string what;
};

// The parser of this thread, kept between messages so that its buffers are
// not made anew for every frame.
ondemand::parser& threadParser();
// A second one, for a list read as a document of its own while the first
// one's document is being read.
ondemand::parser& restParser();
// Broken UTF-8 sequences replaced by U+FFFD, byte by byte.
std::string replaceBrokenUTF8(std::string_view text);

// Runs `body` over the document. The text is used in place when `json`
// has the padding the parser reads past the end; otherwise, and when it is
// not valid UTF-8 (a page's broken text reads as U+FFFD), it is copied once.
// False with `error` set when the text is not JSON, `body` meets a value
// not of the record's shape, or something follows the document.
template <typename F>
bool withDocument(PaddedJSON json, std::string* error, F&& body) {
  auto fail = [&](std::string what) {
    if (error) *error = std::move(what);
    return false;
  };
  simdjson::padded_string copy;
  simdjson::padded_string_view view;
  if (json.capacity >= json.text.size() + kJSONPadding) {
    view = simdjson::padded_string_view(json.text, json.capacity);
  } else {
    copy = simdjson::padded_string(json.text);
    view = copy;
  }
  ondemand::parser& parser = threadParser();
  ondemand::document doc;
  auto ec = parser.iterate(view).get(doc);
  if (ec == simdjson::UTF8_ERROR) {
    copy = simdjson::padded_string(replaceBrokenUTF8(json.text));
    view = copy;
    ec = parser.iterate(view).get(doc);
  }
  if (ec) return fail(simdjson::error_message(ec));
  try {
    body(doc);
    // Anything after the top value is not JSON.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return fail("unexpected content after the document");
  } catch (const ShapeError& e) {
    return fail(e.what);
  } catch (const simdjson::simdjson_error& e) {
    return fail(e.what());
  }
  return true;
}

// Readers of single values; each throws ShapeError naming `field` when the
// value is of another kind.

// An integer as the sender writes it: a whole double counts, an integer
// above INT64_MAX wraps (only low bits matter to colours), null reads as 0.
inline std::int64_t readInt(ondemand::value v, const char* field) {
  std::int64_t i = 0;
  if (v.get_int64().get(i) == simdjson::SUCCESS) return i;
  std::uint64_t u = 0;
  if (v.get_uint64().get(u) == simdjson::SUCCESS) return static_cast<std::int64_t>(u);
  double d = 0;
  if (v.get_double().get(d) == simdjson::SUCCESS && isWholeInt64(d)) return static_cast<std::int64_t>(d);
  bool null = false;
  if (v.is_null().get(null) == simdjson::SUCCESS && null) return 0;
  throw ShapeError{std::string("cannot decode ") + field + ": not an integer"};
}

// Null reads as "".
inline std::string readString(ondemand::value v, const char* field) {
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
  bool null = false;
  if (v.is_null().get(null) == simdjson::SUCCESS && null) return {};
  throw ShapeError{std::string("cannot decode ") + field + ": not a string"};
}

// The kind of a value that must be an object, a list or null.
enum class Container { null, object, array };
inline Container readContainer(ondemand::value v, Container wanted, const char* field) {
  const ondemand::json_type t = v.type().value();
  if (t == ondemand::json_type::null) {
    (void)v.is_null();  // consumed
    return Container::null;
  }
  if (wanted == Container::object && t == ondemand::json_type::object) return Container::object;
  if (wanted == Container::array && t == ondemand::json_type::array) return Container::array;
  throw ShapeError{std::string("cannot decode ") + field + (wanted == Container::object ? ": not an object" : ": not a list")};
}

}  // namespace vantle::frame::reader
