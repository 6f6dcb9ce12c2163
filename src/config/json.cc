/*
 * Writes a JSON value as text with the keys of each object sorted, so equal trees give equal text
 * whatever order their keys were inserted in. value picks the form by kind, and array and object
 * call it again for their members, one level deeper; all of them append to one shared buffer. The
 * options set the indentation and whether HTML characters are escaped.
 */
#include "config/json.h"


#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include "base/utf8.h"

namespace vantle::config {
namespace {

class Writer {
 public:
  explicit Writer(JSONOptions o) : opt_(o) {}

  // `depth` is the number of arrays and objects around the value and affects indentation only.
  void value(const boost::json::value& v, int depth) {
    switch (v.kind()) {
      case boost::json::kind::null: out_ += "null"; break;
      case boost::json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case boost::json::kind::int64: out_ += std::to_string(v.get_int64()); break;
      case boost::json::kind::uint64: out_ += std::to_string(v.get_uint64()); break;
      case boost::json::kind::double_: number(v.get_double()); break;
      case boost::json::kind::string: string(v.get_string()); break;
      case boost::json::kind::array: array(v.get_array(), depth); break;
      case boost::json::kind::object: object(v.get_object(), depth); break;
    }
  }

  // Moves the buffer out, so a Writer serves for one text.
  std::string take() { return std::move(out_); }

 private:
  void newline(int depth) {
    // An indent of 0 puts the whole text on one line.
    if (opt_.indent == 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth * opt_.indent), ' ');
  }

  void number(double d) {
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(d)) {
      out_ += "null";
      return;
    }
    out_ += fmt::format("{}", d);
  }

  void string(std::string_view s) {
    out_ += '"';
    for (std::size_t i = 0; i < s.size();) {
      char32_t cp;
      std::size_t len = decodeUtf8(s, i, cp);
      // A length of 0 marks bytes that are not valid UTF-8. One byte is replaced and decoding
      // resumes at the next, so the output stays valid text.
      if (len == 0) {
        out_ += "\\ufffd";
        ++i;
        continue;
      }
      switch (cp) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        case '<':
        case '>':
        case '&':
          if (opt_.escapeHTML) {
            out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
          } else {
            out_ += static_cast<char>(cp);
          }
          break;
        // Line and paragraph separators end lines in JavaScript source.
        case 0x2028: out_ += "\\u2028"; break;
        case 0x2029: out_ += "\\u2029"; break;
        default:
          if (cp < 0x20) {
            out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
          } else {
            out_.append(s.substr(i, len));
          }
      }
      i += len;
    }
    out_ += '"';
  }

  void array(const boost::json::array& a, int depth) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(depth + 1);
      value(a[i], depth + 1);
    }
    newline(depth);
    out_ += ']';
  }

  void object(const boost::json::object& o, int depth) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    // Sorts pointers to the members, which copies no values and leaves the object's own order
    // alone.
    std::vector<const boost::json::key_value_pair*> items;
    items.reserve(o.size());
    for (const auto& kv : o) items.push_back(&kv);
    std::sort(items.begin(), items.end(),
              [](auto* a, auto* b) { return a->key() < b->key(); });
    out_ += '{';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      newline(depth + 1);
      string(items[i]->key());
      out_ += opt_.indent == 0 ? ":" : ": ";
      value(items[i]->value(), depth + 1);
    }
    newline(depth);
    out_ += '}';
  }

  JSONOptions opt_;
  std::string out_;
};

}  // namespace

std::string writeJSON(const boost::json::value& v, JSONOptions options) {
  Writer w(options);
  w.value(v, 0);
  return w.take();
}

}  // namespace vantle::config
