/*
 * Holds one constant table of settings and derives two texts from it: a default TOML configuration
 * and a JSON Schema. Both builders walk the table in row order and use a row's place to decide
 * whether it takes part and in what form. The key's dotted prefix decides which section it lands
 * in, and the default is rendered by visiting the variant that holds it. Nothing here changes
 * after start-up, so lookups and builders share the table without locking, and repeated calls give
 * the same text.
 */
#include "config/settings.h"

#include <algorithm>
#include <array>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "config/json.h"

namespace vantle::config {
namespace {

using namespace std::string_literals;

// Ctrl+\: the character with code 28, its key code, and the Ctrl mask.
const StringList kNextTabKey = {"\x1c", "28", "2"};

// The choices field of a row is a span, which owns nothing, so the arrays it refers to must live
// as long as the table. These do, being static. Their order is also the order of the schema's
// enum.
constexpr std::array<std::string_view, 4> kColourDepths = {"auto", "truecolor", "256", "16"};
constexpr std::array<std::string_view, 3> kDumpForms = {"plain", "html", "markup"};

// The array's size is deduced, so adding a row needs no count changed. Nothing here checks that a
// row's type agrees with the alternative held in its default, yet the schema takes its type name
// from the former and its default value from the latter, so keep the two in step. The strings and
// lists are built at run time during static initialization: kNextTabKey has to stay above this
// table, and a static initializer in another source file must not rely on the table being ready.
const std::array kSettings = std::to_array<Setting>({
    // Top level.
    {"startup-url", Type::String, "https://duckduckgo.com/"s, Place::File,
     "The page opened in the first tab when no URL is given on the command line.",
     "URL to launch at startup"},
    {"default_search_engine_base", Type::String, "https://duckduckgo.com/html/?q="s, Place::File,
     "Words typed into the URL bar that do not look like a URL are appended to\n"
     "this address, which makes it a web search.",
     ""},
    {"mobile_user_agent", Type::String,
     "Mozilla/5.0 (Android 7.0; Mobile; rv:54.0) Gecko/58.0 Firefox/58.0"s, Place::File,
     "The User-Agent header sent instead of Firefox's own while the mobile user\n"
     "agent is switched on (Alt+U).",
     ""},

    // Flags that are not in the file. A user's file may still set them.
    {"version", Type::Bool, false, Place::Flag, "Print the version and exit.",
     "Output current Vantle version"},
    {"debug", Type::Bool, false, Place::Flag,
     "Write a debug log to ./debug.log. Read from the command line only.",
     "Write a debug log to ./debug.log"},
    {"time-limit", Type::Int, std::int64_t{0}, Place::Flag,
     "Quit after this many seconds; 0 or less means no limit. Read from the\n"
     "command line only.",
     "Kill Vantle after the specified number of seconds"},
    {"http-server-mode", Type::Bool, false, Place::Flag,
     "Serve pages over HTTP as text instead of running in the terminal.",
     "Run as an HTTP service"},
    {"monochrome", Type::Bool, false, Place::Flag, "Start with colours off.",
     "Start vantle in monochrome mode"},
    {"name", Type::Bool, false, Place::Flag, "Print the name and exit.",
     "Print out the name: Vantle"},
    // The one-shot dump. A file that set it would turn every start (the HTTP
    // service's too) into a dump, so only the command line can.
    {"dump", Type::String, ""s, Place::CommandLine,
     "Print the page of each URL as text on standard output, then exit: plain\n"
     "(given alone), html or markup.",
     "Print each URL's page on standard output and exit: plain, html or markup",
     std::nullopt, std::nullopt, kDumpForms, "plain"},
    {"columns", Type::Int, std::int64_t{0}, Place::CommandLine,
     "Width of the text of --dump in columns; 0: the terminal's width when\n"
     "standard output is one, else 100.",
     "Width in columns of the dumped text (0: the terminal's, else 100)", 0, 3333},
    {"v", Type::Bool, std::monostate{}, Place::FileOnly, "Like version: print the version and exit.",
     ""},
    {"n", Type::Bool, std::monostate{}, Place::FileOnly, "Like name: print the name and exit.", ""},

    // [vantle]
    {"vantle.websocket-port", Type::Int, std::int64_t{0}, Place::File,
     "TCP port of the WebSocket server on the loopback interface that Vantle's\n"
     "Firefox extension connects to. 0 picks a free port at each start and\n"
     "tells the extension, so several Vantles can run at once; with\n"
     "firefox.use-existing it means 3334, the port of an extension installed\n"
     "by hand. Any other value is used as it is, and Vantle stops when it is taken.",
     "", 0, 65535},
    {"vantle.use_experimental_text_visibility", Type::Bool, false, Place::File,
     "Start with the experimental hiding of page text that lies behind other\n"
     "elements switched on. F6 toggles it in each page.",
     ""},
    {"vantle.custom_css", Type::String, ""s, Place::File,
     "A style sheet added to every page, for example \"body { font-size: 10px; }\".", ""},

    // [firefox]
    {"firefox.path", Type::String, "firefox"s, Place::File,
     "The Firefox executable. \"firefox\" means: look it up on the search path.",
     "Path to Firefox executable"},
    {"firefox.profile", Type::String, "vantle-default"s, Place::File,
     "\"vantle-default\" is Vantle's own profile, kept beside this file. Any other\n"
     "text is the name of one of your Firefox profiles.",
     ""},
    {"firefox.use-existing", Type::Bool, false, Place::File,
     "Do not launch Firefox: connect to one that you started yourself with\n"
     "Marionette enabled (firefox --marionette).",
     "Whether Vantle should launch Firefox or not"},
    {"firefox.with-gui", Type::Bool, false, Place::File,
     "Show Firefox's own window instead of running it headless.",
     "Don't use headless Firefox"},
    {"firefox.preferences", Type::StringList,
     StringList{"privacy.resistFingerprinting=true", "network.proxy.type=1",
                "network.proxy.socks=\"127.0.0.1\"", "network.proxy.socks_port=9050"},
     Place::Example,
     "Extra Firefox preferences, each a name, \"=\" and a value written as a\n"
     "JavaScript literal (texts in double quotes). For example, to resist\n"
     "fingerprinting and send all traffic through a local SOCKS proxy:",
     ""},

    // [tty]
    {"tty.small_pixel_frame_rate", Type::Int, std::int64_t{250}, Place::File,
     "Milliseconds between the refreshes of the picture of the visible part of\n"
     "the page.",
     "", 1, std::nullopt},
    {"tty.colours", Type::String, "auto"s, Place::File,
     "Colours the terminal shows: \"truecolor\" (24-bit), \"256\", \"16\", or \"auto\"\n"
     "to tell from the environment: 24-bit where COLORTERM is truecolor or 24bit\n"
     "or TERM's terminfo entry says so, 256 where TERM names a 256-colour\n"
     "terminal (or its entry does), else 16. Page colours are drawn as the\n"
     "nearest palette colour below 24-bit.",
     "", std::nullopt, std::nullopt, kColourDepths},
    {"tty.keys.next-tab", Type::StringList, kNextTabKey, Place::Programmatic,
     "The key that switches to the next tab: its character, its key code and its\n"
     "modifier mask (1 Shift, 2 Ctrl, 4 Alt, 8 Meta). The default is Ctrl+\\:\n"
     "[\"\\u001c\", \"28\", \"2\"].",
     ""},

    // [http-server]
    {"http-server.port", Type::Int, std::int64_t{4333}, Place::File,
     "TCP port of the HTTP text service (--http-server-mode).", "", 1, 65535},
    {"http-server.bind", Type::String, "0.0.0.0"s, Place::File,
     "Address the HTTP text service listens on. \"0.0.0.0\" is every interface;\n"
     "\"127.0.0.1\" keeps it to this machine.",
     ""},
    {"http-server.render_delay", Type::Int, std::int64_t{100}, Place::File,
     "Milliseconds to wait after a page is ready before its text is captured.", "", 0,
     std::nullopt},
    {"http-server.timeout", Type::Int, std::int64_t{30}, Place::File,
     "Seconds a request waits for the rendered page before giving up.", "", 1, std::nullopt},
    {"http-server.max-pages-in-flight", Type::Int, std::int64_t{0}, Place::File,
     "How many pages the service renders at once. A request past that is answered\n"
     "at once with status 503 and Retry-After, so a load balancer can send it to\n"
     "another instance, instead of Firefox running out of memory. 0: no limit.",
     "", 0, std::nullopt},
    {"http-server.columns", Type::Int, std::int64_t{100}, Place::File,
     "Width in columns of the window through which pages are rendered: the width\n"
     "of the text produced.",
     "", 1, std::nullopt},
    {"http-server.rows", Type::Int, std::int64_t{30}, Place::File,
     "Height in rows of that window. The browser window height it implies decides,\n"
     "for example, how far down images are loaded.",
     "", 1, std::nullopt},
    {"http-server.jpeg_compression", Type::Float, 0.9, Place::File,
     "JPEG quality, from 0 to 1, of the background picture in HTML output.", "", 0, 1},
    {"http-server.rate-limit", Type::String, "100000000-M"s, Place::File,
     "Requests allowed per client: a number, \"-\", and S (per second), M (per\n"
     "minute) or H (per hour).",
     ""},
    {"http-server.blocked-domains", Type::StringList, StringList{}, Place::File,
     "Regular expressions (RE2 syntax); requested URLs that match are refused.", ""},
    {"http-server.blocked-user-agents", Type::StringList, StringList{}, Place::File,
     "Regular expressions (RE2 syntax); requests whose User-Agent matches are refused.", ""},
    {"http-server.header", Type::String, ""s, Place::File,
     "An HTML snippet put at the top of every page served as HTML.", ""},
    {"http-server.footer", Type::String, ""s, Place::File,
     "An HTML snippet put at the bottom of every page served as HTML.", ""},
    // Settings of the HTTP service for running it as a public service.
    {"http-server.trusted-proxies", Type::StringList, StringList{"127.0.0.1", "::1"}, Place::File,
     "Addresses or networks (\"10.0.0.0/8\") of reverse proxies whose\n"
     "X-Forwarded-For and X-Real-IP headers are believed when telling clients\n"
     "apart for the rate limit. The client is the last X-Forwarded-For entry\n"
     "that is not one of them. Requests from any other address are counted by\n"
     "their own address.",
     ""},
    {"http-server.allowed-private-targets", Type::StringList, StringList{}, Place::File,
     "Addresses or networks (\"10.0.0.0/8\", \"::1/128\") on loopback, private,\n"
     "link-local, unique-local, carrier-grade NAT, multicast or unspecified\n"
     "addresses that pages rendered by the HTTP service may still reach. Every\n"
     "other request of such a page to one of those addresses, however it is\n"
     "written or whatever a name resolves to, is refused (status 403 for the\n"
     "page itself). Empty: none. The terminal mode is not affected.",
     ""},
    {"http-server.public-domain", Type::String, "text.vantle.invalid"s, Place::File,
     "The service's public domain. Plain-HTTP visitors whose Host contains it (and\n"
     "who came through a proxy that says so) are redirected to HTTPS.",
     ""},
    {"http-server.home-page", Type::String, "https://en.wikipedia.org/"s, Place::File,
     "The page given as the example in the service's welcome text.", ""},
    {"http-server.welcome-page", Type::String, "https://www.vantle.dev/html-service-welcome"s, Place::File,
     "The page rendered for the root of the HTML service.", ""},
    {"http-server.favicon", Type::String, "https://www.vantle.dev/assets/favicon-16x16.png"s, Place::File,
     "Where requests for /favicon.ico are redirected.", ""},
});

// Quotes a text as a TOML basic string. For example, a="b" becomes "a=\"b\"", with the inner
// quotes escaped.
std::string tomlString(std::string_view s) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up don't compare as negative and get
  // caught by the control character test below. The bytes of a UTF-8 sequence therefore pass
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Renders a value by the alternative it holds, not by the row's type field. The visitor needs an
// overload for each alternative of Value, so adding one to the variant stops this from compiling
// until it is handled here.
std::string tomlValue(const Value& v) {
  struct Visitor {
    // TOML has no null, so the absent value is written as an empty text.
    std::string operator()(std::monostate) const { return "\"\""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      // fmt gives the shortest digits that read back as the same double, so 0.9 stays "0.9" and
      // doesn't turn into a long expansion. A whole number may come out without a point, and a "1"
      // would then be completed to "1.0" below.
      std::string s = fmt::format("{}", d);
      // TOML tells floats from integers by the point.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    std::string operator()(const std::string& s) const { return tomlString(s); }
    std::string operator()(const StringList& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ", ";
        out += tomlString(l[i]);
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

// Appends the comment with "# " before each of its lines, which keeps a comment of several lines
// from spilling into the TOML as keys.
void appendComment(std::string& out, std::string_view comment) {
  std::size_t start = 0;
  // The test is <= so that an empty comment still gives one "# " line. Setting start to one past
  // the end is what stops the loop: for "a\nb", start goes 0, 2, 4, and 4 exceeds the size of 3.
  while (start <= comment.size()) {
    std::size_t end = comment.find('\n', start);
    if (end == std::string_view::npos) end = comment.size();
    out += "# ";
    out += comment.substr(start, end - start);
    out += '\n';
    start = end + 1;
  }
}

// The JSON counterpart of tomlValue. Integers and doubles stay separate kinds here, so an integer
// default such as 4333 doesn't become a floating-point number in the schema.
boost::json::value jsonValue(const Value& v) {
  struct Visitor {
    boost::json::value operator()(std::monostate) const { return nullptr; }
    boost::json::value operator()(bool b) const { return b; }
    boost::json::value operator()(std::int64_t i) const { return i; }
    boost::json::value operator()(double d) const { return d; }
    boost::json::value operator()(const std::string& s) const { return boost::json::string(s); }
    boost::json::value operator()(const StringList& l) const {
      boost::json::array a;
      for (const auto& s : l) a.emplace_back(boost::json::string(s));
      return a;
    }
  };
  return std::visit(Visitor{}, v);
}

// The switch has no default label, which lets a compiler warn when a new Type is added without a
// case. The return after it serves a value outside the enumerators.
std::string_view schemaType(Type t) {
  switch (t) {
    case Type::Bool: return "boolean";
    case Type::Int: return "integer";
    case Type::Float: return "number";
    case Type::String: return "string";
    case Type::StringList: return "array";
  }
  return "string";
}

// The line breaks in a row's comment suit the width of the TOML file; in a schema description they
// are replaced by single spaces.
std::string joinLines(std::string_view comment) {
  std::string s(comment);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

}  // namespace

// Splits at the last dot, so "tty.keys.next-tab" gives "tty.keys", and a top-level key such as
// "startup-url" gives an empty section. The result is a view into key and copies nothing.
std::string_view Setting::section() const {
  auto dot = key.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : key.substr(0, dot);
}

std::string_view Setting::name() const {
  auto dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

std::span<const Setting> settingsTable() { return kSettings; }

// A linear search with an exact, case-sensitive comparison, so a caller holding a user's spelling
// has to lower its case first. The pointer refers into the static table: it must not be freed, and
// it stays valid while the program runs.
const Setting* findSetting(std::string_view key) {
  for (const Setting& s : kSettings) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

// Builds the text section by section rather than in one pass over the table, so a section's keys
// come out under a single header even if their rows are apart. Within a section the table's order
// is kept.
std::string defaultConfigText() {
  std::string out =
      "# Vantle's configuration.\n"
      "#\n"
      "# Vantle wrote this file with its defaults on its first start and never\n"
      "# changes it afterwards: edit it freely. Section and key names are not\n"
      "# case-sensitive. A key left out takes its built-in default, and a\n"
      "# command-line flag, when it is given, wins over this file.\n";
  // Top-level keys must come before the first table header.
  constexpr std::array<std::string_view, 5> kSections = {"", "vantle", "firefox", "tty",
                                                         "http-server"};
  // A row is written only if its section is in the list above. A setting in a new section
  // therefore needs that section added there too, or it is left out without any error.
  for (std::string_view section : kSections) {
    if (!section.empty()) out += fmt::format("\n[{}]\n", section);
    bool first = true;
    for (const Setting& s : kSettings) {
      if (s.section() != section) continue;
      // Flags, file-only keys and the programmatic default are left out of the text; the schema
      // builder has a different, wider filter.
      if (s.place != Place::File && s.place != Place::Example) continue;
      // Puts a blank line between entries. The first key after a table header gets none, while the
      // first top-level key does, because it follows the introductory text instead of a header.
      if (!first || section.empty()) out += '\n';
      first = false;
      appendComment(out, s.comment);
      if (s.place == Place::Example) {
        // One item a line, so the example stays readable and easy to uncomment.
        const auto* items = std::get_if<StringList>(&s.def);
        // An example that isn't a list fits on one commented line. A list becomes "# preferences =
        // [", one "#   ...," line per item and "# ]"; the comma after the last item is valid in a
        // TOML array, so the lines can be uncommented as they are.
        if (items == nullptr) {
          out += fmt::format("# {} = {}\n", s.name(), tomlValue(s.def));
          continue;
        }
        out += fmt::format("# {} = [\n", s.name());
        for (const auto& item : *items) out += fmt::format("#   {},\n", tomlString(item));
        out += "# ]\n";
        continue;
      }
      // Writes the last part of the key alone, since the table header already supplies the rest:
      // "http-server.port" appears as "port = 4333" under [http-server].
      out += fmt::format("{} = {}\n", s.name(), tomlValue(s.def));
    }
  }
  return out;
}

// Builds a tree of nested objects that mirrors the dotted keys, then serializes it. The order of
// insertion doesn't show in the result, because writeJSON sorts object keys.
std::string configSchemaJSON() {
  namespace json = boost::json;
  json::object root;
  root["$schema"] = "http://json-schema.org/draft-07/schema#";
  root["title"] = "Vantle configuration (config.toml)";
  root["description"] =
      "Keys and section names are matched without regard to case. Keys left out "
      "take their defaults; command-line flags, when given, win over the file.";
  root["type"] = "object";
  root["properties"] = json::object();

  for (const Setting& s : kSettings) {
    // Flags and file-only keys stay in, since a user's file may set them; a key that only the
    // command line can set would be misleading here.
    if (s.place == Place::CommandLine) continue;
    // Walk to the object of the key's section, making it as needed.
    json::object* props = &root["properties"].as_object();
    std::string_view rest = s.key;
    // Takes one section name off the front per round. For "tty.keys.next-tab" the parts are "tty"
    // and "keys", and rest ends as "next-tab", the property's own name. A top-level key has no dot
    // and skips the loop.
    for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      std::string part(rest.substr(0, dot));
      json::value& sec = (*props)[part];
      // Indexing inserts a null for a missing name, which is how a new section is recognized. A
      // key can't be both a setting and a section: the setting's object has no "properties", so
      // as_object below would throw on the null inserted for it.
      if (!sec.is_object()) sec = json::object{{"type", "object"}, {"properties", json::object()}};
      props = &sec.as_object()["properties"].as_object();
      rest = rest.substr(dot + 1);
    }
    json::object prop;
    prop["type"] = schemaType(s.type);
    std::string description = joinLines(s.comment);
    // An example isn't a default, so its value goes into the description, written as TOML, and the
    // "default" member is left out below.
    if (s.place == Place::Example) description.append(" ").append(tomlValue(s.def));
    prop["description"] = description;
    if (s.type == Type::StringList) prop["items"] = json::object{{"type", "string"}};
    // The key is an array of exactly three texts: character, key code and modifier mask. Setting
    // has no field for a list's length, so the rule is tied to the key's name and must follow it
    // if the key is renamed.
    if (s.key == "tty.keys.next-tab") {
      prop["minItems"] = 3;
      prop["maxItems"] = 3;
    }
    // A default holding monostate means there is none; leaving the member out differs from writing
    // null, which would state a default of the wrong type.
    if (s.place != Place::Example && !std::holds_alternative<std::monostate>(s.def)) {
      prop["default"] = jsonValue(s.def);
    }
    if (!s.choices.empty()) {
      json::array allowed;
      for (std::string_view c : s.choices) allowed.emplace_back(json::string(c));
      prop["enum"] = std::move(allowed);
    }
    // Bounds are stored as doubles for all types. For an integer setting they are converted back,
    // so 65535 is written as an integer; the conversion drops any fraction, so such rows need
    // whole-number bounds. The test is on the optional, so a bound of 0 still counts.
    if (s.min) prop["minimum"] = s.type == Type::Int ? json::value(std::int64_t(*s.min)) : json::value(*s.min);
    if (s.max) prop["maximum"] = s.type == Type::Int ? json::value(std::int64_t(*s.max)) : json::value(*s.max);
    (*props)[std::string(rest)] = std::move(prop);
  }
  return writeJSON(root, {.escapeHTML = false, .indent = 2}) + "\n";
}

}  // namespace vantle::config
