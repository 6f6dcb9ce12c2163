/*
 * Merges four layers of settings into one JSON tree and answers typed look-ups from it. loadConfig
 * picks a config.toml, configurationLayer parses it over the default text, and build lays flag
 * defaults, programmatic defaults, that configuration and the given flags over each other, the
 * last one winning; the result replaces store(). Look-ups go through find and then convert by the
 * kind of value found. The command line has to be parsed before loadConfig, which reads it, and
 * run values set after it, since it replaces the whole tree. loadForTest takes the same path from
 * text in memory.
 */
#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <type_traits>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/flags.h"
#include "config/internal/text_values.h"
#include "config/json.h"
#include "config/request_uri.h"
#include "config/settings.h"
#include "config/testing.h"
#include "base/log.h"
#include "base/shutdown.h"

namespace vantle::config {
namespace {

namespace json = boost::json;

constexpr std::string_view kNamespace = "vantle";
// A config.toml larger than this is not a configuration file.
constexpr std::size_t kMaxConfigBytes = 4 << 20;

// The merged store: every layer laid over the ones below it. Built on the
// main thread at start-up and only read afterwards, so readers need no lock.
json::object& store() {
  // Allocated once and never freed, so a look-up made while the process exits still finds a live
  // object.
  static auto* s = new json::object;
  return *s;
}

// Changes ASCII letters only, whatever the locale; the bytes of a multi-byte UTF-8 character pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "Firefox.Path" gives {"firefox", "path"}. There is at least one part, as an empty key gives one
// empty part; setNested relies on that when it calls back().
std::vector<std::string> splitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = key.find('.', start);
    // Without a further dot, `dot` is npos and the length is far larger than what remains; substr
    // cuts it to the end of the key.
    parts.push_back(lower(key.substr(start, dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Walks down to the section that holds the last part, creating sections on the way. Both parts and
// look-ups are lowered by splitKey, so a value stored here is found whatever case the caller uses.
void setNested(json::object& root, std::string_view key, json::value v) {
  auto parts = splitKey(key);
  json::object* obj = &root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    json::value& next = (*obj)[parts[i]];
    // A new entry starts as null and becomes a section here. A plain value standing where a
    // section is needed is replaced: setting "a.b" over a = 1 leaves a = {b: ...}.
    if (!next.is_object()) next = json::object();
    obj = &next.as_object();
  }
  (*obj)[parts.back()] = std::move(v);
}

// The result points into the store and holds only until the store is next changed. It is null when
// the key is missing.
const json::value* find(std::string_view key) {
  const json::object* obj = &store();
  auto parts = splitKey(key);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const json::value* v = obj->if_contains(parts[i]);
    if (v == nullptr) return nullptr;
    // The last part may name a section as well as a value, so has() is true for a section, while
    // the typed look-ups give their empty result for it.
    if (i + 1 == parts.size()) return v;
    if (!v->is_object()) return nullptr;
    obj = &v->as_object();
  }
  return nullptr;
}

json::value toJSON(const Value& v) {
  struct Visitor {
    // Null still counts as present for has(); the typed look-ups turn it into false, 0, "" or {}.
    json::value operator()(std::monostate) const { return nullptr; }
    json::value operator()(bool b) const { return b; }
    json::value operator()(std::int64_t i) const { return i; }
    json::value operator()(double d) const { return d; }
    json::value operator()(const std::string& s) const { return json::string(s); }
    json::value operator()(const StringList& l) const {
      json::array a;
      for (const auto& s : l) a.emplace_back(json::string(s));
      return a;
    }
  };
  return std::visit(Visitor{}, v);
}

json::value toJSON(const FlagValue& v) {
  return std::visit([](const auto& x) -> json::value {
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string>) {
      return json::string(x);
    } else {
      return x;
    }
  }, v);
}

// A TOML document as a JSON tree with every key in lower case. Keys that
// differ only in case would make the result depend on an arbitrary choice,
// so they are an error.
struct TomlResult {
  json::object tree;
  // Empty on success. After a clash of keys the tree is partly filled, so callers test this before
  // they use the tree.
  std::string error;
};

// Declared ahead because tables and values convert each other recursively.
json::value fromToml(const toml::node& n, const std::string& path, std::string& error);

// `path` is the dotted name of this table, empty at the root, and serves only the error message.
// `error` is shared by the whole recursion and keeps the first clash found.
json::object fromTomlTable(const toml::table& t, const std::string& path, std::string& error) {
  json::object out;
  // Lowered key to the spelling first seen, so that the message can quote both spellings.
  std::map<std::string, std::string> original;
  for (auto&& [k, v] : t) {
    std::string key = lower(k.str());
    std::string full = path.empty() ? key : path + "." + key;
    // With "Port" and "port" both in [vantle], the second emplace finds "port" taken, and the
    // message names both and the full key vantle.port.
    if (auto [it, fresh] = original.emplace(key, std::string(k.str())); !fresh) {
      if (error.empty()) {
        error = fmt::format("keys \"{}\" and \"{}\" differ only in case ({})", it->second, k.str(),
                            full);
      }
      continue;
    }
    out[key] = fromToml(v, full, error);
  }
  return out;
}

json::value fromToml(const toml::node& n, const std::string& path, std::string& error) {
  if (const auto* t = n.as_table()) return fromTomlTable(*t, path, error);
  if (const auto* a = n.as_array()) {
    json::array out;
    // Elements carry the path of the array itself, so a clash inside a table in an array is
    // reported without its index.
    for (const auto& el : *a) out.push_back(fromToml(el, path, error));
    return out;
  }
  if (const auto* s = n.as_string()) return json::string(s->get());
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  // Dates and times have no JSON form; they travel as their TOML text.
  std::ostringstream text;
  if (const auto* d = n.as_date()) text << d->get();
  if (const auto* t = n.as_time()) text << t->get();
  if (const auto* dt = n.as_date_time()) text << dt->get();
  return json::string(text.str());
}

// Faults arrive in two ways and leave in one: syntax errors as an exception, clashing keys through
// the reference to r.error.
TomlResult parseToml(std::string_view text, std::string_view source) {
  TomlResult r;
  try {
    toml::table t = toml::parse(text, source);
    r.tree = fromTomlTable(t, "", r.error);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    r.error = fmt::format("While parsing config: {} (line {}, column {})", e.description(),
                          where.line, where.column);
  }
  return r;
}

// The file's keys replace the defaults' whatever their type, except that a
// section of the defaults stays when the file gives a plain value for it.
void mergeFile(json::object& dst, const json::object& src) {
  for (const auto& kv : src) {
    json::value* d = dst.if_contains(kv.key());
    if (d != nullptr && d->is_object()) {
      if (kv.value().is_object()) mergeFile(d->as_object(), kv.value().as_object());
      // With a default section [tty], a file saying tty = 1 changes nothing, and the look-ups
      // below tty keep working. The other way round, a section in the file replaces a plain
      // default.
      continue;
    }
    dst[kv.key()] = kv.value();
  }
}

// A higher layer over a lower one: sections merge, anything else replaces.
void overlay(json::object& dst, const json::object& src) {
  // Differs from mergeFile in one case: here a plain value does replace a section.
  for (const auto& kv : src) {
    json::value* d = dst.if_contains(kv.key());
    if (d != nullptr && d->is_object() && kv.value().is_object()) {
      overlay(d->as_object(), kv.value().as_object());
    } else {
      dst[kv.key()] = kv.value();
    }
  }
}

// Layer 2: the default text with the user's file merged over it.
TomlResult configurationLayer(std::string_view userText, std::string_view source) {
  // The defaults are the base of the merge, so a key the file leaves out keeps its default, and a
  // key only the file has is added. Nothing is merged unless both texts parsed.
  TomlResult defaults = parseToml(defaultConfigText(), "default configuration");
  if (!defaults.error.empty()) return defaults;
  TomlResult user = parseToml(userText, source);
  if (!user.error.empty()) return user;
  mergeFile(defaults.tree, user.tree);
  return defaults;
}

// Starts from the lowest layer and lays each higher one on top, so the order of the steps decides
// who wins. `configuration` is the tree from configurationLayer.
json::object build(const CommandLine& cl, const std::vector<std::string>& startupURLs,
                   json::object configuration) {
  // Layer 4: defaults of the flags not given.
  json::object merged;
  for (const Setting& s : settingsTable()) {
    if (s.isFlag()) setNested(merged, s.key, toJSON(s.def));
  }
  // Layer 3: programmatic defaults.
  json::object programmatic;
  for (const Setting& s : settingsTable()) {
    if (s.place == Place::Programmatic) setNested(programmatic, s.key, toJSON(s.def));
  }
  json::array urls;
  for (const auto& u : startupURLs) urls.emplace_back(json::string(u));
  // Stored as "validurl", since setNested lowers the key.
  setNested(programmatic, "validURL", std::move(urls));
  overlay(merged, programmatic);
  // Layer 2, then layer 1: the flags given on this command line.
  overlay(merged, configuration);
  // What a file says of a command-line-only flag is dropped again.
  for (const Setting& s : settingsTable()) {
    if (s.place == Place::CommandLine) setNested(merged, s.key, toJSON(s.def));
  }
  json::object given;
  // Flags are set in the order given, so a repeated one ends with its last value.
  for (const auto& g : cl.given) setNested(given, g.name, toJSON(g.value));
  overlay(merged, given);
  return merged;
}

// _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit flush.
// The precision in the format is needed because a string_view need not end in a null byte.
[[noreturn]] void configFileError(std::string_view reason) {
  std::fprintf(stderr, "Config file error: %.*s \n", static_cast<int>(reason.size()), reason.data());
  std::fflush(stderr);
  std::_Exit(2);
}

// Reads a whole file, or says why not.
std::optional<std::string> readFile(const std::string& path, std::string& error) {
  // `error` must be empty on entry: it decides at the end whether the text is returned.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = fmt::format("open {}: {}", path, std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal arriving before any data was read is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = fmt::format("read {}: {}", path, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Tested after each chunk, so an endless or huge file is given up at most one buffer past the
    // limit.
    if (text.size() > kMaxConfigBytes) {
      error = fmt::format("{}: larger than {} bytes", path, kMaxConfigBytes);
      break;
    }
  }
  ::close(fd);
  if (!error.empty()) return std::nullopt;
  return text;
}

// An empty variable counts as unset, so the order is XDG_CONFIG_HOME, HOME, then the account
// database. The result has no trailing '/' added.
std::string baseDirectory() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home) + "/.config";
  }
  // Without HOME the path would start at the file system's root; the account
  // database still knows the home directory.
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir && *pw->pw_dir) {
    return std::string(pw->pw_dir) + "/.config";
  }
  Shutdown(Error::plain("neither $XDG_CONFIG_HOME nor $HOME are defined"));
}

// mkdir -p; failures are left for the caller's next step to report, which
// may ask for the first one: its errno, 0 when none.
int makeDirectories(const std::string& path, mode_t mode) {
  // Tries each prefix that ends before a '/' and then the whole path. "/a/b/" makes "/a" and
  // "/a/b"; the last round is skipped because it ends in '/'. Starting at 1 leaves out the root,
  // and EEXIST is the usual case for the upper directories.
  int first = 0;
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST && first == 0) {
        first = errno;
      }
    }
  }
  return first;
}

// One write may take only part of the data, so the written prefix is removed and the rest tried
// again.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// "30", "-5", and "30.0" (a float written as text) as integers.
bool parseIntSetting(std::string_view s, std::int64_t& out) {
  // Only zeros may follow the dot: "30.0" and "30." give 30, "30.5" is refused rather than
  // rounded. ".0" leaves nothing before the dot and is refused by parseIntText.
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    if (s.substr(dot + 1).find_first_not_of('0') != std::string_view::npos) return false;
    s = s.substr(0, dot);
  }
  return internal::parseIntText(s, out);
}

// Gives the shortest text that reads back as the same double, so 0.1 stays "0.1".
std::string formatFloat(double d) { return fmt::format("{}", d); }

std::string asString(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return std::string(v.get_string());
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: return formatFloat(v.get_double());
    case json::kind::bool_: return v.get_bool() ? "true" : "false";
    // Null, arrays and objects have no single text and give "".
    default: return {};
  }
}

}  // namespace

bool getBool(std::string_view key) {
  const json::value* v = find(key);
  if (v == nullptr) return false;
  switch (v->kind()) {
    case json::kind::bool_: return v->get_bool();
    case json::kind::int64: return v->get_int64() != 0;
    case json::kind::uint64: return v->get_uint64() != 0;
    case json::kind::double_: return v->get_double() != 0;
    case json::kind::string: {
      bool b = false;
      // Two conditions in one: the text has to be a known form, and that form has to mean true.
      // "yes" is no known form and gives false.
      return internal::parseBoolText(v->get_string(), b) && b;
    }
    default: return false;
  }
}

std::int64_t getInt(std::string_view key) {
  const json::value* v = find(key);
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case json::kind::int64: return v->get_int64();
    case json::kind::uint64: return static_cast<std::int64_t>(v->get_uint64());
    case json::kind::bool_: return v->get_bool() ? 1 : 0;
    case json::kind::double_: {
      double d = v->get_double();
      // Out of range (or NaN) has no integer value; converting it is undefined.
      if (!(d > -9.2e18 && d < 9.2e18)) return 0;
      // Cuts towards zero, so the number 2.9 gives 2 and -2.9 gives -2. The text "2.9" goes
      // through parseIntSetting instead and gives 0.
      return static_cast<std::int64_t>(d);
    }
    case json::kind::string: {
      std::int64_t i = 0;
      return parseIntSetting(v->get_string(), i) ? i : 0;
    }
    default: return 0;
  }
}

double getFloat(std::string_view key) {
  const json::value* v = find(key);
  if (v == nullptr) return 0;
  switch (v->kind()) {
    case json::kind::double_: return v->get_double();
    case json::kind::int64: return static_cast<double>(v->get_int64());
    case json::kind::uint64: return static_cast<double>(v->get_uint64());
    case json::kind::bool_: return v->get_bool() ? 1 : 0;
    case json::kind::string: {
      std::string s(v->get_string());
      if (s.empty()) return 0;
      char* end = nullptr;
      // strtod sets errno on a range error but does not clear it on success, so an older value
      // would spoil the test below.
      errno = 0;
      double d = std::strtod(s.c_str(), &end);
      // The whole text has to be a number in range: "1.5x" stops early and "1e999" overflows, and
      // both give 0.
      return (end == s.c_str() + s.size() && errno == 0) ? d : 0;
    }
    default: return 0;
  }
}

std::string getString(std::string_view key) {
  const json::value* v = find(key);
  return v == nullptr ? std::string() : asString(*v);
}

std::vector<std::string> getStringList(std::string_view key) {
  const json::value* v = find(key);
  if (v == nullptr) return {};
  std::vector<std::string> out;
  if (v->is_array()) {
    // Elements of other types become text too, so [28, "x"] gives {"28", "x"}.
    for (const auto& el : v->get_array()) out.push_back(asString(el));
  } else if (v->is_string()) {
    // A single text is read as its white-space separated words.
    std::istringstream words{std::string(v->get_string())};
    for (std::string w; words >> w;) out.push_back(w);
  }
  return out;
}

bool has(std::string_view key) { return find(key) != nullptr; }

// Call it after loadConfig, which assigns the whole store and would discard the value.
void setRunValue(std::string_view key, const Value& value) { setNested(store(), key, toJSON(value)); }

std::string settingsJSON() { return writeJSON(store()); }

std::string getConfigDir() {
  // Formed as "<base>/vantle/vantle-settings" without its last name.
  std::string dir = fmt::format("{}/{}/", baseDirectory(), kNamespace);
  // A failed mkdir matters only if the directory is really missing, so its existence is tested as
  // well. The errno comes from makeDirectories because access sets its own.
  if (int err = makeDirectories(dir, 0777); err != 0 && ::access(dir.c_str(), F_OK) != 0) {
    // A first start with a read-only home ends here: say what would help.
    Shutdown(Error::plain(fmt::format("cannot create the configuration directory {}: {}. Make its parent "
                                      "writable, or set XDG_CONFIG_HOME to a directory you can write to.",
                                      dir, std::strerror(err))));
  }
  ensureConfigFile(dir);
  return dir;
}

std::string configFilePath() { return fmt::format("{}/{}/config.toml", baseDirectory(), kNamespace); }

void ensureConfigFile(const std::string& dir) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "config.toml";
  struct stat st{};
  // Only ENOENT shows that the file is missing. After any other failure it may well exist, so
  // nothing is created.
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  // O_EXCL, not O_TRUNC: a file that appeared since the check (another
  // Vantle starting at the same moment) is the user's and stays as it is.
  auto cannotWrite = [&](int err) {
    return Error::plain(fmt::format("cannot create the configuration file {}: {}. Make {} writable, or set "
                                    "XDG_CONFIG_HOME to a directory you can write to.",
                                    path, std::strerror(err), dir));
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A dangling symbolic link also ends here: stat reports ENOENT for it, but O_EXCL refuses to
    // create through it.
    if (errno == EEXIST) return;
    Shutdown(cannotWrite(errno));
  }
  if (!writeAll(fd, defaultConfigText())) {
    // Saved first, since close and unlink may change errno before the message is formed.
    int err = errno;
    ::close(fd);
    // A half-written file would be kept forever; better none.
    ::unlink(path.c_str());
    Shutdown(cannotWrite(err));
  }
  ::close(fd);
}

std::string getFirefoxProfilePath() {
  std::string dir = fmt::format("{}/{}/firefox_profile", baseDirectory(), kNamespace);
  makeDirectories(dir, 0755);
  return dir;
}

void loadConfig(const std::vector<std::string>& startupURLs) {
  std::string dir = getConfigDir();
  log::info(fmt::format("Looking in {}config.toml for config.", dir));

  std::string path;
  // The first candidate that exists is the only one read; the two are not merged. One that exists
  // but cannot be read is an error and does not lead on to the next.
  for (const std::string& candidate : {dir + "config.toml", std::string("./config.toml")}) {
    if (::access(candidate.c_str(), F_OK) == 0) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) {
    configFileError(fmt::format("Config File \"config\" Not Found in [\"{}\" \".\"]", dir));
  }
  std::string error;
  std::optional<std::string> text = readFile(path, error);
  if (!text) configFileError(error);
  TomlResult configuration = configurationLayer(*text, path);
  if (!configuration.error.empty()) configFileError(configuration.error);
  // Reached only when all texts were read and parsed, so the store is never left half built.
  store() = build(commandLine(), startupURLs, std::move(configuration.tree));
}

// Returns "" on success, "help" for a help flag, else the error; on failure the store keeps its
// earlier content. The flags are parsed afresh and not kept, so debugFlag and timeLimitSeconds do
// not see `args`.
std::string loadForTest(std::string_view userToml, const std::vector<std::string>& args) {
  FlagParse flags = parseFlags(args);
  if (!flags.ok()) return flags.help ? "help" : flags.error;
  TomlResult configuration = configurationLayer(userToml, "config.toml");
  if (!configuration.error.empty()) return configuration.error;
  store() = build(flags.commandLine, filterRequestURIs(flags.commandLine.positional),
                  std::move(configuration.tree));
  return {};
}

}  // namespace vantle::config
