// Decoding of the two frame messages, straight into a tab's frame or into
// their records. Shape errors are reported, never thrown past here: the
// caller decides (it ends the program).
//
// The extension sends `meta` first, then the lists. Once the meta block is
// read the frame it is for is known, so the colour lists are applied row by
// row as they are read: the text list is kept (one code point per cell)
// until its colours arrive, a pixel row until the row below it arrives.
#include <algorithm>
#include <map>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"
#include "frame/frame.h"
#include "frame/json_reader.h"

namespace vantle::frame {
namespace {

namespace ondemand = simdjson::ondemand;
using reader::Container;
using reader::readContainer;
using reader::readInt;
using reader::readString;
using reader::ShapeError;

// A token as the parser shows it: the value's bytes and the white space up
// to the next token.
inline std::string_view trimmedToken(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

// The low 8 bits of a colour component. The sender writes 0 to 255: one to
// three digits are read straight from the bytes (the value is then skipped
// unread); anything else goes through the general reader and its checks.
inline std::int32_t readComponent(simdjson::simdjson_result<ondemand::value> e) {
  if (e.error() == simdjson::SUCCESS) {
    const std::string_view t = trimmedToken(e.value_unsafe().raw_json_token());
    const auto digit = [&](std::size_t i) { return static_cast<unsigned>(t[i] - '0'); };
    if (t.size() == 1 && digit(0) <= 9) return static_cast<std::int32_t>(digit(0));
    if (t.size() == 2 && digit(0) - 1 <= 8 && digit(1) <= 9) return static_cast<std::int32_t>(digit(0) * 10 + digit(1));
    if (t.size() == 3 && digit(0) - 1 <= 8 && digit(1) <= 9 && digit(2) <= 9)
      return static_cast<std::int32_t>((digit(0) * 100 + digit(1) * 10 + digit(2)) & 0xff);
  }
  std::int64_t x = 0;
  if (e.get_int64().get(x) != simdjson::SUCCESS) x = readInt(e.value(), "colours");
  return static_cast<std::int32_t>(x & 0xff);
}

// A cell's string, split by splitCellText, the one place that reads one.
// Read from the bytes when it holds no escape (the input is known to be
// valid UTF-8, and the value is then skipped unread), else unescaped by the
// parser. A cell of plain ASCII, the common case, has no marks to look for.
inline CellText readCell(simdjson::simdjson_result<ondemand::value> e) {
  if (e.error() == simdjson::SUCCESS) {
    const std::string_view t = trimmedToken(e.value_unsafe().raw_json_token());
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
      const std::string_view inner = t.substr(1, t.size() - 2);
      // Cells hold a character or two: a loop beats a call.
      bool escaped = false, ascii = true;
      for (const char ch : inner) {
        escaped |= ch == '\\';
        ascii &= static_cast<unsigned char>(ch) < 0x80;
      }
      if (!escaped) {
        if (ascii) return CellText{inner.empty() ? U'\0' : static_cast<char32_t>(inner[0]), {}};
        return splitCellText(inner);
      }
    }
  }
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return splitCellText(s);
  bool null = false;
  if (e.is_null().get(null) == simdjson::SUCCESS && null) return {};
  throw ShapeError{"cannot decode text: not a string"};
}

// The lists are read straight from their bytes while they keep the form
// the extension writes: colour components of one to three digits, cell
// strings with no escape other than the two-character ones, no white space.
// simdjson then only skips the list's tokens, which costs a third of
// reading them one by one. From the first element in any other form, the
// rest of the list goes through simdjson's reading (readComponent,
// readCell), so every check of the general reader still applies. An
// element counts only once the comma or bracket after it is seen.

// The bytes of a list, from its '[' to the token after its ']'; simdjson
// has checked that its brackets match.
inline std::string_view rawList(ondemand::value v) {
  ondemand::array list;
  std::string_view raw;
  if (auto e = v.get_array().get(list); e != simdjson::SUCCESS) throw simdjson::simdjson_error(e);
  if (auto e = list.raw_json().get(raw); e != simdjson::SUCCESS) throw simdjson::simdjson_error(e);
  return raw;
}

// The rest of a list from `from` (an element's first byte) as a list of its
// own, each element handed to `element(e)`. When elements came before, the
// text is led by one that is not handed out, so that a list such as [1,]
// stays as broken as it was.
template <typename F>
void readRestOfList(std::string_view raw, const char* from, bool afterElements, F&& element) {
  const std::string_view rest(from, static_cast<std::size_t>(raw.data() + raw.size() - from));
  const simdjson::padded_string text(std::string(afterElements ? "[0," : "[") + std::string(rest));
  ondemand::document doc;
  if (auto e = reader::restParser().iterate(text).get(doc); e != simdjson::SUCCESS) throw simdjson::simdjson_error(e);
  bool lead = afterElements;
  for (auto e : doc.get_array()) {
    if (std::exchange(lead, false)) continue;
    element(e);
  }
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) throw ShapeError{"unexpected content after a list"};
}

// Each colour component of a list, cut to its low 8 bits, to `sink`.
template <typename Sink>
void forEachComponent(ondemand::value v, Sink&& sink) {
  const std::string_view raw = rawList(v);
  const char* q = raw.data() + 1;
  const char* const end = raw.data() + raw.size();
  if (q < end && *q == ']') return;
  bool fed = false;
  // Digits end at the list's bracket at the latest.
  while (q < end) {
    const char* p = q;
    unsigned x = static_cast<unsigned>(*p - '0');
    if (x > 9) break;
    ++p;
    if (x != 0) {
      for (int i = 0; i < 2; ++i, ++p) {
        const unsigned d = static_cast<unsigned>(*p - '0');
        if (d > 9) break;
        x = x * 10 + d;
      }
    }
    if (*p == ',') {
      sink(static_cast<std::int32_t>(x & 0xff));
      fed = true;
      q = p + 1;
    } else if (*p == ']') {
      sink(static_cast<std::int32_t>(x & 0xff));
      return;
    } else {
      break;
    }
  }
  readRestOfList(raw, q, fed, [&](simdjson::simdjson_result<ondemand::value> e) { sink(readComponent(e)); });
}

inline char unescaped(char c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return c;  // '"', '\\', '/'
  }
}
inline bool isShortEscape(char c) {
  return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't';
}

// Each cell string of a text list, split by splitCellText, to
// `sink(first, marks)`; marks null when there are none. (Handing out a
// CellText built on the stack cost a stalled load per cell.)
template <typename Sink>
void forEachCellText(ondemand::value v, Sink&& sink) {
  const std::string_view raw = rawList(v);
  const char* q = raw.data() + 1;
  const char* const end = raw.data() + raw.size();
  if (q < end && *q == ']') return;
  bool fed = false;
  std::string buffer;  // an escaped string, unescaped
  while (q < end && *q == '"') {
    const char* const first = q + 1;
    const char* p = first;
    bool ascii = true, escaped = false, plain = true;
    while (p < end && *p != '"') {
      if (*p == '\\') {
        if (p + 1 >= end || !isShortEscape(p[1])) {
          plain = false;
          break;
        }
        escaped = true;
        p += 2;
        continue;
      }
      ascii &= static_cast<unsigned char>(*p) < 0x80;
      ++p;
    }
    if (!plain || p + 1 >= end || (p[1] != ',' && p[1] != ']')) break;
    const std::string_view inner(first, static_cast<std::size_t>(p - first));
    if (!escaped && ascii) {
      // As readCell: plain ASCII has no marks to look for.
      sink(inner.empty() ? U'\0' : static_cast<char32_t>(inner[0]), nullptr);
    } else if (!escaped) {
      const CellText cell = splitCellText(inner);
      sink(cell.first, &cell.marks);
    } else {
      buffer.clear();
      for (std::size_t i = 0; i < inner.size(); ++i) buffer += inner[i] == '\\' ? unescaped(inner[++i]) : inner[i];
      const CellText cell = splitCellText(buffer);
      sink(cell.first, &cell.marks);
    }
    if (p[1] == ']') return;
    fed = true;
    q = p + 2;
  }
  readRestOfList(raw, q, fed, [&](simdjson::simdjson_result<ondemand::value> e) {
    const CellText cell = readCell(e);
    sink(cell.first, &cell.marks);
  });
}

FrameMeta readMeta(ondemand::value v) {
  FrameMeta m;
  if (readContainer(v, Container::object, "meta") == Container::null) return m;
  for (auto field : v.get_object()) {
    const std::string_view k = field.unescaped_key().value();
    ondemand::value x = field.value();
    if (k == "id") m.TabID = readInt(x, "meta.id");
    else if (k == "sub_width") m.SubWidth = readInt(x, "meta.sub_width");
    else if (k == "sub_height") m.SubHeight = readInt(x, "meta.sub_height");
    else if (k == "sub_left") m.SubLeft = readInt(x, "meta.sub_left");
    else if (k == "sub_top") m.SubTop = readInt(x, "meta.sub_top");
    else if (k == "total_width") m.TotalWidth = readInt(x, "meta.total_width");
    else if (k == "total_height") m.TotalHeight = readInt(x, "meta.total_height");
  }
  return m;
}

// The first code points into `out`; `marks` stays empty unless a cell has
// any, and then holds one entry per cell.
void readText(ondemand::value v, std::vector<char32_t>& out, std::vector<cells::CellMarks>& marks) {
  out.clear();
  marks.clear();
  if (readContainer(v, Container::array, "text") == Container::null) return;
  bool anyMarks = false;
  forEachCellText(v, [&](char32_t first, const cells::CellMarks* cellMarks) {
    if (cellMarks && (*cellMarks)[0] != 0 && !anyMarks) {
      anyMarks = true;
      marks.resize(out.size());
    }
    out.push_back(first);
    if (anyMarks) marks.push_back(cellMarks ? *cellMarks : cells::CellMarks{});
  });
}

void readColours(ondemand::value v, std::vector<std::int32_t>& out) {
  out.clear();
  if (readContainer(v, Container::array, "colours") == Container::null) return;
  forEachComponent(v, [&](std::int32_t x) { out.push_back(x); });
}

IncomingInputBox readInputBox(ondemand::value v) {
  IncomingInputBox b;
  if (readContainer(v, Container::object, "input_boxes") == Container::null) return b;
  for (auto field : v.get_object()) {
    const std::string_view k = field.unescaped_key().value();
    ondemand::value x = field.value();
    if (k == "id") b.id = readString(x, "input_boxes.id");
    else if (k == "x") b.x = readInt(x, "input_boxes.x");
    else if (k == "y") b.y = readInt(x, "input_boxes.y");
    else if (k == "width") b.width = readInt(x, "input_boxes.width");
    else if (k == "height") b.height = readInt(x, "input_boxes.height");
    else if (k == "tag_name") b.tagName = readString(x, "input_boxes.tag_name");
    else if (k == "type") b.type = readString(x, "input_boxes.type");
    else if (k == "colour") {
      if (readContainer(x, Container::array, "input_boxes.colour") == Container::null) continue;
      // The first three entries; any further ones are not read.
      std::size_t i = 0;
      for (auto c : x.get_array()) {
        b.colour[i] = static_cast<std::int32_t>(readInt(c.value(), "input_boxes.colour"));
        if (++i == 3) break;
      }
    }
  }
  return b;
}

void readInputBoxes(ondemand::value v, std::vector<std::pair<std::string, IncomingInputBox>>& out) {
  out.clear();
  if (readContainer(v, Container::object, "input_boxes") == Container::null) return;
  // Key order; a repeated key keeps its last value.
  std::map<std::string, IncomingInputBox> boxes;
  for (auto field : v.get_object()) {
    std::string key(field.unescaped_key().value());
    boxes[std::move(key)] = readInputBox(field.value());
  }
  out.assign(std::make_move_iterator(boxes.begin()), std::make_move_iterator(boxes.end()));
}

// The top object's fields in order, each handed to `onField(key, value)`;
// a null document is an empty object.
template <typename F>
void forEachTopField(ondemand::document& doc, F&& onField) {
  const ondemand::json_type t = doc.type().value();
  if (t == ondemand::json_type::null) {
    (void)doc.is_null();
    return;
  }
  if (t != ondemand::json_type::object) throw ShapeError{"cannot decode frame: not an object"};
  for (auto field : doc.get_object()) {
    const std::string_view k = field.unescaped_key().value();
    onField(k, field.value().value());
  }
}

// Colour triples of a text frame into the frame's rows as they are read.
class TextRows {
 public:
  TextRows(Frame& f, const std::vector<char32_t>& text, const std::vector<cells::CellMarks>& marks)
      : f_(f), text_(text), marks_(marks), width_(f.subWidth), rows_(f.subHeight / 2), cols_(f.columnsOnPage()) {
    row_.resize(static_cast<std::size_t>(std::max<std::int64_t>(cols_, 0)));
  }

  void read(ondemand::value v) {
    if (readContainer(v, Container::array, "colours") == Container::null) return;
    std::int32_t triple[3];
    int k = 0;
    forEachComponent(v, [&](std::int32_t x) {
      triple[k++] = x;
      if (k < 3) return;
      k = 0;
      ++components_;
      if (r_ < rows_ && c_ < cols_) row_[static_cast<std::size_t>(c_)] = cells::rgbFromPage(triple[0], triple[1], triple[2]);
      if (++c_ == width_) flush();
    });
    if (c_ > 0) flush();
  }

  // Cells described by both lists: what the record path applies too.
  std::int64_t cellsHeld() const { return std::min<std::int64_t>(static_cast<std::int64_t>(text_.size()), components_); }
  std::int64_t componentsRead() const { return 3 * components_; }

 private:
  void flush() {
    if (r_ < rows_) {
      const std::int64_t rowStart = r_ * width_;
      const std::int64_t textLeft = static_cast<std::int64_t>(text_.size()) - rowStart;
      const std::int64_t n = std::min({cols_, c_, textLeft});
      if (n > 0) f_.putTextRow(r_, text_.data() + rowStart, marks_.empty() ? nullptr : marks_.data() + rowStart, row_.data(), n);
    }
    ++r_;
    c_ = 0;
  }

  Frame& f_;
  const std::vector<char32_t>& text_;
  const std::vector<cells::CellMarks>& marks_;  // empty, or one per cell
  const std::int64_t width_, rows_, cols_;
  std::vector<Colour> row_;
  std::int64_t r_ = 0, c_ = 0;
  std::int64_t components_ = 0;  // whole triples read
};

// Colour triples of a pixel frame into the frame's rows: an upper row is
// kept until the lower row below it is complete.
class PixelRows {
 public:
  PixelRows(Frame& f, std::int64_t tabID) : f_(f), tabID_(tabID), width_(f.subWidth), height_(f.subHeight), cols_(f.columnsOnPage()) {
    upper_.resize(static_cast<std::size_t>(std::max<std::int64_t>(cols_, 0)));
    lower_.resize(upper_.size());
  }

  void read(ondemand::value v) {
    if (readContainer(v, Container::array, "colours") == Container::null) return;
    std::int32_t triple[3];
    int k = 0;
    forEachComponent(v, [&](std::int32_t x) {
      triple[k++] = x;
      if (!started_) begin();
      if (k < 3) return;
      k = 0;
      ++pixels_;
      // A row counts when it has its partner: the last row of an odd
      // height has none.
      if (c_ < cols_ && (y_ | 1) < height_) {
        const Colour colour = cells::rgbFromPage(triple[0], triple[1], triple[2]);
        ((y_ % 2 == 0) ? upper_ : lower_)[static_cast<std::size_t>(c_)] = colour;
      }
      if (++c_ == width_) endRow();
    });
    if (c_ > 0 && y_ % 2 == 1 && y_ < height_) f_.putPixelRow(y_ - 1, upper_.data(), lower_.data(), std::min(cols_, c_));
  }

  std::int64_t pixelsRead() const { return pixels_; }
  // Whether the list held anything at all (a lone component counts).
  bool anyRead() const { return started_; }

 private:
  // The record's populate step 1, once the list is known not to be empty.
  void begin() {
    started_ = true;
    f_.beginPixelCells();
    if (height_ % 2 != 0) {
      log::warn("Pixel frame with an odd sub_height; its last row is left out",
                {{"TabID", tabID_}, {"sub_height", height_}});
    }
  }

  void endRow() {
    if (y_ % 2 == 1 && y_ < height_) f_.putPixelRow(y_ - 1, upper_.data(), lower_.data(), cols_);
    ++y_;
    c_ = 0;
  }

  Frame& f_;
  const std::int64_t tabID_;
  const std::int64_t width_, height_, cols_;
  std::vector<Colour> upper_, lower_;
  std::int64_t y_ = 0, c_ = 0;
  std::int64_t pixels_ = 0;
  bool started_ = false;
};

bool walkFrameText(PaddedJSON json, const FrameFor* frameFor, IncomingFrameText& f, std::string* error) {
  return reader::withDocument(json, error, [&](ondemand::document& doc) {
    Frame* target = nullptr;
    bool direct = false;  // `meta` came first: the frame is applied as it is read
    bool metaSeen = false, textSeen = false, coloursSeen = false, boxesSeen = false, streamed = false;
    std::int64_t cellsHeld = 0, componentsRead = 0;
    forEachTopField(doc, [&](std::string_view k, ondemand::value v) {
      // A repeated key is skipped unread: the first one counts, whichever
      // way the frame is applied.
      if (k == "meta" && !std::exchange(metaSeen, true)) {
        f.Meta = readMeta(v);
        if (frameFor && !textSeen && !coloursSeen && !boxesSeen) {
          direct = true;
          target = (*frameFor)(f.Meta);
          if (target && !target->beginFrame(f.Meta, "text")) target = nullptr;
        }
      } else if (k == "text" && !std::exchange(textSeen, true)) {
        readText(v, f.Text, f.Marks);
      } else if (k == "colours" && !std::exchange(coloursSeen, true)) {
        if (target && textSeen && !f.Text.empty()) {
          target->beginTextCells();
          TextRows rows(*target, f.Text, f.Marks);
          rows.read(v);
          streamed = true;
          cellsHeld = rows.cellsHeld();
          componentsRead = rows.componentsRead();
        } else {
          readColours(v, f.Colours);
        }
      } else if (k == "input_boxes" && !std::exchange(boxesSeen, true)) {
        readInputBoxes(v, f.InputBoxes);
      }
    });
    if (!frameFor) return;
    if (!direct) {
      if (Frame* t = (*frameFor)(f.Meta)) t->buildFrameText(f);
      return;
    }
    if (!target) return;
    if (!streamed) {
      target->applyTextRecord(f);
      return;
    }
    target->updateInputBoxes(f.InputBoxes);
    const std::int64_t wanted = (target->subHeight / 2) * target->subWidth;
    if (cellsHeld < wanted) {
      log::warn("Text frame lists shorter than its geometry; applying what they hold",
                {{"TabID", f.Meta.TabID}, {"cells", wanted}, {"text", f.Text.size()}, {"colours", componentsRead}});
    }
  });
}

bool walkFramePixels(PaddedJSON json, const FrameFor* frameFor, IncomingFramePixels& f, std::string* error) {
  return reader::withDocument(json, error, [&](ondemand::document& doc) {
    Frame* target = nullptr;
    bool direct = false, metaSeen = false, coloursSeen = false, streamed = false, anyRead = false;
    std::int64_t pixelsRead = 0;
    forEachTopField(doc, [&](std::string_view k, ondemand::value v) {
      // The first of a repeated key counts, as for text frames.
      if (k == "meta" && !std::exchange(metaSeen, true)) {
        f.Meta = readMeta(v);
        if (frameFor && !coloursSeen) {
          direct = true;
          target = (*frameFor)(f.Meta);
          if (target && !target->beginFrame(f.Meta, "pixel")) target = nullptr;
        }
      } else if (k == "colours" && !std::exchange(coloursSeen, true)) {
        if (target) {
          PixelRows rows(*target, f.Meta.TabID);
          rows.read(v);
          streamed = true;
          anyRead = rows.anyRead();
          pixelsRead = rows.pixelsRead();
        } else {
          readColours(v, f.Colours);
        }
      }
    });
    if (!frameFor) return;
    if (!direct) {
      if (Frame* t = (*frameFor)(f.Meta)) t->buildFramePixels(f);
      return;
    }
    if (!target) return;
    if (!streamed) {
      target->applyPixelRecord(f);
      return;
    }
    if (!anyRead) {
      log::warn("Not parsing zero-size pixel frame");
      return;
    }
    if (pixelsRead < target->subWidth * target->subHeight) {
      log::warn("Pixel frame colours shorter than its geometry; applying what they hold",
                {{"TabID", f.Meta.TabID}, {"pixels", target->subWidth * target->subHeight},
                 {"colours", 3 * pixelsRead}});
    }
  });
}

}  // namespace

namespace reader {

ondemand::parser& threadParser() {
  static thread_local ondemand::parser parser;
  return parser;
}

ondemand::parser& restParser() {
  static thread_local ondemand::parser parser;
  return parser;
}

std::string replaceBrokenUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(text, i, cp);
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace reader

std::optional<IncomingFrameText> decodeFrameText(std::string_view text, std::string* error) {
  IncomingFrameText f;
  if (!walkFrameText({text, text.size()}, nullptr, f, error)) return std::nullopt;
  return f;
}

std::optional<IncomingFramePixels> decodeFramePixels(std::string_view text, std::string* error) {
  IncomingFramePixels f;
  if (!walkFramePixels({text, text.size()}, nullptr, f, error)) return std::nullopt;
  return f;
}

bool applyFrameText(PaddedJSON json, const FrameFor& frameFor, std::string* error) {
  // The text list waits for its colours; kept between frames so that a big
  // frame does not grow a new one.
  static thread_local std::vector<char32_t> scratch;
  IncomingFrameText f;
  f.Text.swap(scratch);
  const bool ok = walkFrameText(json, &frameFor, f, error);
  f.Text.swap(scratch);
  scratch.clear();
  return ok;
}

bool applyFramePixels(PaddedJSON json, const FrameFor& frameFor, std::string* error) {
  IncomingFramePixels f;
  return walkFramePixels(json, &frameFor, f, error);
}

}  // namespace vantle::frame
