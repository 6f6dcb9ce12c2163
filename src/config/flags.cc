/*
 * Turns the argument list into flag values and positional arguments, checked against the settings
 * table, and writes the help text from the same table. parseFlags reports faults in its result and
 * touches no shared state. parseCommandLine wraps it for the running process: it exits on a fault
 * or a request for help, and otherwise stores the result in kept(). commandLine, debugFlag and
 * timeLimitSeconds read that stored copy, so they see an empty command line until parseCommandLine
 * has run.
 */
#include "config/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/internal/text_values.h"
#include "config/settings.h"

namespace vantle::config {
namespace {

// Never freed, so references handed out by commandLine() hold until the process ends. There is no
// lock: parseCommandLine has to finish before other threads read it.
CommandLine& kept() {
  static CommandLine* c = new CommandLine;
  return *c;
}

// A setting that is in the table but is no flag counts as unknown on the command line.
const Setting* findFlag(std::string_view name) {
  const Setting* s = findSetting(name);
  return s != nullptr && s->isFlag() ? s : nullptr;
}

std::string typeWord(Type t) {
  switch (t) {
    case Type::Int: return "int";
    case Type::String: return "string";
    // Boolean flags show no type word in the help text, since they may stand without a value.
    default: return "";
  }
}

std::string defaultText(const Setting& s) {
  if (const auto* b = std::get_if<bool>(&s.def)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int64_t>(&s.def)) return std::to_string(*i);
  if (const auto* str = std::get_if<std::string>(&s.def)) return fmt::format("\"{}\"", *str);
  return "";
}

// Converts `text` for flag `s`, or says why not.
std::string convert(const Setting& s, std::string_view flag, std::string_view text, FlagValue& out) {
  // An empty result means success, and only then is `out` set. The kind put into `out` follows the
  // type in the table, which later std::get calls depend on.
  switch (s.type) {
    case Type::Bool: {
      bool b = false;
      if (!internal::parseBoolText(text, b)) {
        return fmt::format("invalid argument \"{}\" for \"{}\" flag: not a boolean", text, flag);
      }
      out = b;
      return {};
    }
    case Type::Int: {
      std::int64_t i = 0;
      if (!internal::parseIntText(text, i)) {
        return fmt::format("invalid argument \"{}\" for \"{}\" flag: not an integer", text, flag);
      }
      // Both bounds are inclusive and either may be absent; the message shows an absent one as
      // "-".
      if ((s.min && static_cast<double>(i) < *s.min) || (s.max && static_cast<double>(i) > *s.max)) {
        return fmt::format("invalid argument \"{}\" for \"{}\" flag: not from {} to {}", text, flag,
                           s.min ? fmt::format("{}", *s.min) : "-", s.max ? fmt::format("{}", *s.max) : "-");
      }
      out = i;
      return {};
    }
    default:
      // A setting without a list of choices takes any text.
      if (!s.choices.empty() && std::find(s.choices.begin(), s.choices.end(), text) == s.choices.end()) {
        return fmt::format("invalid argument \"{}\" for \"{}\" flag: not one of {}", text, flag,
                           fmt::join(s.choices, ", "));
      }
      out = std::string(text);
      return {};
  }
}

}  // namespace

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  auto& cl = r.commandLine;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Seen only where an argument is expected. After a flag that needs a value, "--" is taken as
    // that value.
    if (a == "--") {
      cl.positional.insert(cl.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      cl.positional.push_back(a);  // includes "-" alone
      continue;
    }
    if (a[1] != '-') {
      // No flag has a one-letter form; only -h means something.
      if (a[1] == 'h') {
        r.help = true;
      } else {
        r.error = fmt::format("unknown shorthand flag: '{}' in {}", a[1], a);
      }
      return r;
    }
    std::string_view body = std::string_view(a).substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.error = fmt::format("bad flag syntax: {}", a);
      return r;
    }
    // Splits at the first '=' only: "--name=a=b" has the value "a=b". Without one, eq is npos and
    // the name is the whole body.
    auto eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const Setting* s = findFlag(name);
    if (s == nullptr) {
      if (name == "help") {
        r.help = true;
      } else {
        r.error = fmt::format("unknown flag: --{}", name);
      }
      return r;
    }
    std::string flag = fmt::format("--{}", name);
    std::string value;
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (s->type == Type::Bool) {
      // The next argument is not consulted: "--debug false" turns debug on and leaves "false" as a
      // positional argument. Turning it off takes "--debug=false".
      value = "true";
    } else if (!s->bareValue.empty()) {
      value = s->bareValue;
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, even one that begins with '-', and moves
      // the loop past it. This is how "--name -5" passes a negative number.
      value = args[++i];
    } else {
      r.error = fmt::format("flag needs an argument: {}", flag);
      return r;
    }
    FlagValue v;
    // convert gives "" on success, so r.error stays empty and the result stays ok().
    if (r.error = convert(*s, flag, value, v); !r.error.empty()) return r;
    cl.given.push_back({std::string(s->key), std::move(v)});
  }
  return r;
}

// Works in two passes: the first forms the left column and finds its widest entry, the second pads
// each entry to that width and adds the help text and default.
std::string flagUsage() {
  std::vector<const Setting*> flags;
  for (const Setting& s : settingsTable()) {
    if (s.isFlag()) flags.push_back(&s);
  }
  std::sort(flags.begin(), flags.end(), [](auto* a, auto* b) { return a->key < b->key; });
  std::vector<std::string> heads;
  constexpr std::string_view kHelpHead = "  -h, --help";
  std::size_t width = kHelpHead.size();
  for (const Setting* s : flags) {
    std::string head = fmt::format("      --{}", s->key);
    // A flag that may stand alone shows its forms in its help text.
    if (auto t = typeWord(s->type); !t.empty() && s->bareValue.empty()) head += " " + t;
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out =
      "Usage: vantle [flags] [URL...]\n"
      "\n"
      "A URL may be written as in the URL bar: example.org, localhost:8080/x.\n"
      "\n"
      "Vantle is a text-mode web browser: it runs a headless Firefox and shows its\n"
      "pages in the terminal, or serves them over HTTP as text (--http-server-mode).\n"
      "\n"
      "Flags:\n";
  for (std::size_t i = 0; i < flags.size(); ++i) {
    out += fmt::format("{:<{}}   {} (default {})\n", heads[i], width, flags[i]->flagHelp,
                       defaultText(*flags[i]));
  }
  out += fmt::format("{:<{}}   Print this help and exit\n", kHelpHead, width);
  // debug and time-limit are read from the command line only.
  out +=
      "\n"
      "vantle --dump URL... prints each page as text on standard output, in the form\n"
      "the HTTP service gives it, without a terminal, and exits: 0 when every page\n"
      "was printed, 1 when one could not be loaded (its reason on standard error).\n"
      "\n"
      "Every flag but --debug, --time-limit, --dump and --columns is also a setting\n"
      "of the configuration file, which holds the other settings too; a flag given\n"
      "here wins over it:\n"
      "  $XDG_CONFIG_HOME/vantle/config.toml, or ~/.config/vantle/config.toml when\n"
      "  XDG_CONFIG_HOME is unset. Vantle writes it with every default on first start.\n"
      "\n"
      "In Vantle, F1 opens its help page (keys, the URL bar, settings, quitting),\n"
      "which is built in and needs no network. See man vantle for every setting,\n"
      "the key bindings and the HTTP service.\n";
  return out;
}

// Prints the fault, if there is one, above the flag list. Asking for help takes the same way out,
// with no message and the same status.
const CommandLine& parseCommandLine(const std::vector<std::string>& args) {
  FlagParse r = parseFlags(args);
  if (!r.ok()) {
    std::string text;
    if (!r.error.empty()) text = r.error + "\n";
    text += flagUsage();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(2);
  }
  kept() = std::move(r.commandLine);
  return kept();
}

const CommandLine& commandLine() { return kept(); }

// Runs through all given flags so that the last one wins: "--debug --debug=false" gives false. The
// row `debug` has to be of type Bool, or std::get throws.
bool debugFlag() {
  bool v = false;
  for (const auto& g : kept().given) {
    if (g.name == "debug") v = std::get<bool>(g.value);
  }
  return v;
}

// 0 when the flag was not given. The row `time-limit` has to be of type Int, for the same reason
// as in debugFlag.
std::int64_t timeLimitSeconds() {
  std::int64_t v = 0;
  for (const auto& g : kept().given) {
    if (g.name == "time-limit") v = std::get<std::int64_t>(g.value);
  }
  return v;
}

}  // namespace vantle::config
