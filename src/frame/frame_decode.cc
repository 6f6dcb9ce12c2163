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
  for (auto e : v.get_array()) {
    const CellText cell = readCell(e);
    if (cell.marks[0] != 0 && marks.empty()) marks.resize(out.size());
    out.push_back(cell.first);
    if (!marks.empty()) marks.push_back(cell.marks);
  }
}

void readColours(ondemand::value v, std::vector<std::int32_t>& out) {
  out.clear();
  if (readContainer(v, Container::array, "colours") == Container::null) return;
  for (auto e : v.get_array()) out.push_back(readComponent(e));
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
    for (auto e : v.get_array()) {
      triple[k++] = readComponent(e);
      if (k < 3) continue;
      k = 0;
      ++components_;
      if (r_ < rows_ && c_ < cols_) row_[static_cast<std::size_t>(c_)] = cells::rgbFromPage(triple[0], triple[1], triple[2]);
      if (++c_ == width_) flush();
    }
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
    for (auto e : v.get_array()) {
      triple[k++] = readComponent(e);
      if (!started_) begin();
      if (k < 3) continue;
      k = 0;
      ++pixels_;
      // A row counts when it has its partner: the last row of an odd
      // height has none.
      if (c_ < cols_ && (y_ | 1) < height_) {
        const Colour colour = cells::rgbFromPage(triple[0], triple[1], triple[2]);
        ((y_ % 2 == 0) ? upper_ : lower_)[static_cast<std::size_t>(c_)] = colour;
      }
      if (++c_ == width_) endRow();
    }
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
