// Decoding of the two frame messages into their records. Shape errors are
// reported, never thrown past here: the caller decides (it ends the program).
#include <cmath>
#include <iterator>
#include <limits>
#include <map>

#include <boost/json.hpp>

#include "frame/frame.h"
#include "frame/json_number.h"

namespace vantle::frame {
namespace {

namespace json = boost::json;

struct ShapeError {
  std::string what;
};

// Integers as the sender writes them; null reads as 0. A number with a
// fraction, or any other kind of value, is not of the frame's shape.
std::int64_t toInt(const json::value& v, const char* field) {
  switch (v.kind()) {
    case json::kind::int64:
      return v.get_int64();
    case json::kind::uint64:
      return static_cast<std::int64_t>(v.get_uint64());  // wraps; only the low bits matter to colours
    case json::kind::double_: {
      const double d = v.get_double();
      if (isWholeInt64(d)) return static_cast<std::int64_t>(d);
      break;
    }
    case json::kind::null:
      return 0;
    default:
      break;
  }
  throw ShapeError{std::string("cannot decode ") + field + ": not an integer"};
}

const json::object* asObject(const json::value& v, const char* field) {
  if (v.is_null()) return nullptr;
  if (const auto* o = v.if_object()) return o;
  throw ShapeError{std::string("cannot decode ") + field + ": not an object"};
}
const json::array* asArray(const json::value& v, const char* field) {
  if (v.is_null()) return nullptr;
  if (const auto* a = v.if_array()) return a;
  throw ShapeError{std::string("cannot decode ") + field + ": not a list"};
}
std::string asString(const json::value& v, const char* field) {
  if (v.is_null()) return {};
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  throw ShapeError{std::string("cannot decode ") + field + ": not a string"};
}

// The first code point of UTF-8 text; broken sequences read as U+FFFD.
char32_t firstCodePoint(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    cp = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return U'\uFFFD';
  }
  if (s.size() < static_cast<std::size_t>(len)) return U'\uFFFD';
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if ((b & 0xc0) != 0x80) return U'\uFFFD';
    cp = (cp << 6) | (b & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return U'\uFFFD';
  return cp;
}

FrameMeta decodeMeta(const json::object& top) {
  FrameMeta m;
  const json::value* v = top.if_contains("meta");
  if (!v) return m;
  const json::object* o = asObject(*v, "meta");
  if (!o) return m;
  for (const auto& kv : *o) {
    const std::string_view k = kv.key();
    if (k == "id") m.TabID = toInt(kv.value(), "meta.id");
    else if (k == "sub_width") m.SubWidth = toInt(kv.value(), "meta.sub_width");
    else if (k == "sub_height") m.SubHeight = toInt(kv.value(), "meta.sub_height");
    else if (k == "sub_left") m.SubLeft = toInt(kv.value(), "meta.sub_left");
    else if (k == "sub_top") m.SubTop = toInt(kv.value(), "meta.sub_top");
    else if (k == "total_width") m.TotalWidth = toInt(kv.value(), "meta.total_width");
    else if (k == "total_height") m.TotalHeight = toInt(kv.value(), "meta.total_height");
  }
  return m;
}

void decodeColours(const json::object& top, std::vector<std::int32_t>& out) {
  const json::value* v = top.if_contains("colours");
  if (!v) return;
  const json::array* a = asArray(*v, "colours");
  if (!a) return;
  out.resize(a->size());
  std::int32_t* dst = out.data();
  for (const json::value& e : *a) {
    // The common case first: a plain integer.
    if (const std::int64_t* p = e.if_int64()) *dst++ = static_cast<std::int32_t>(*p & 0xff);
    else *dst++ = static_cast<std::int32_t>(toInt(e, "colours") & 0xff);
  }
}

IncomingInputBox decodeInputBox(const json::value& v) {
  IncomingInputBox b;
  const json::object* o = asObject(v, "input_boxes");
  if (!o) return b;
  for (const auto& kv : *o) {
    const std::string_view k = kv.key();
    if (k == "id") b.id = asString(kv.value(), "input_boxes.id");
    else if (k == "x") b.x = toInt(kv.value(), "input_boxes.x");
    else if (k == "y") b.y = toInt(kv.value(), "input_boxes.y");
    else if (k == "width") b.width = toInt(kv.value(), "input_boxes.width");
    else if (k == "height") b.height = toInt(kv.value(), "input_boxes.height");
    else if (k == "tag_name") b.tagName = asString(kv.value(), "input_boxes.tag_name");
    else if (k == "type") b.type = asString(kv.value(), "input_boxes.type");
    else if (k == "colour") {
      if (const json::array* c = asArray(kv.value(), "input_boxes.colour")) {
        for (std::size_t i = 0; i < c->size() && i < 3; ++i)
          b.colour[i] = static_cast<std::int32_t>(toInt((*c)[i], "input_boxes.colour"));
      }
    }
  }
  return b;
}

template <typename F>
bool withTopObject(std::string_view text, std::string* error, F&& body) {
  json::monotonic_resource mr;
  json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // broken text in a page reads as U+FFFD
  opts.max_depth = 64;
  boost::system::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec, &mr, opts);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  try {
    if (root.is_null()) {
      json::object empty;
      body(empty);
      return true;
    }
    const json::object* top = root.if_object();
    if (!top) throw ShapeError{"cannot decode frame: not an object"};
    body(*top);
    return true;
  } catch (const ShapeError& e) {
    if (error) *error = e.what;
    return false;
  }
}

}  // namespace

std::optional<IncomingFrameText> decodeFrameText(std::string_view text, std::string* error) {
  IncomingFrameText f;
  const bool ok = withTopObject(text, error, [&](const json::object& top) {
    f.Meta = decodeMeta(top);
    if (const json::value* v = top.if_contains("text")) {
      if (const json::array* a = asArray(*v, "text")) {
        f.Text.resize(a->size());
        char32_t* dst = f.Text.data();
        for (const json::value& e : *a) {
          if (const json::string* s = e.if_string()) *dst++ = firstCodePoint(std::string_view(s->data(), s->size()));
          else if (e.is_null()) *dst++ = 0;
          else throw ShapeError{"cannot decode text: not a string"};
        }
      }
    }
    decodeColours(top, f.Colours);
    if (const json::value* v = top.if_contains("input_boxes")) {
      if (const json::object* o = asObject(*v, "input_boxes")) {
        // Key order; a repeated key keeps its last value.
        std::map<std::string, IncomingInputBox> boxes;
        for (const auto& kv : *o) boxes[std::string(kv.key())] = decodeInputBox(kv.value());
        f.InputBoxes.assign(std::make_move_iterator(boxes.begin()), std::make_move_iterator(boxes.end()));
      }
    }
  });
  if (!ok) return std::nullopt;
  return f;
}

std::optional<IncomingFramePixels> decodeFramePixels(std::string_view text, std::string* error) {
  IncomingFramePixels f;
  const bool ok = withTopObject(text, error, [&](const json::object& top) {
    f.Meta = decodeMeta(top);
    decodeColours(top, f.Colours);
  });
  if (!ok) return std::nullopt;
  return f;
}

}  // namespace vantle::frame
