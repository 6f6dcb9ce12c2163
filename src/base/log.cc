/*
 * Formats log records as lines of key=value fields and sends them to one process-wide destination.
 * A record passes from write through formatRecord, which quotes each key and value as needed, to
 * writeAll. One mutex guards the sink and its descriptor together, so a switch by setupLogging
 * cannot fall in the middle of a line. That mutex is not recursive, and Shutdown itself logs, so
 * it must not be called with the lock held.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/shutdown.h"
#include "base/utf8.h"

namespace vantle::log {
namespace {

// Where records go. Before setupLogging they go to standard error so that
// start-up failures are seen; afterwards to debug.log or nowhere.
enum class Sink { Stderr, File, Discard };

struct Destination {
  std::mutex mu;
  Sink sink = Sink::Stderr;  // written under mu
  int fd = STDERR_FILENO;    // written under mu
};

Destination& destination() {
  static Destination* d = new Destination;  // never destroyed: used until _Exit
  return *d;
}

// Loops because write may accept only part of the data; a signal that interrupts it causes a
// retry.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a value outside the enum.
  return "INFO";
}

// Characters that do not print: controls, format characters, separators other
// than the ASCII space, private use and non-characters. Close enough to the
// Unicode categories for a log line, without a Unicode table.
bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  // The space passes here as printable, so needsQuoting has to test for it separately.
  if (cp < 0x7F) return true;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // Matches the last two code points of each plane: 0x1FFFE & 0xFFFE is 0xFFFE, and so is 0x1FFFF
  // & 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

bool needsQuoting(std::string_view s) {
  // Quoted, so that an empty value shows as "" and not as a key with nothing after it.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t len = decodeUtf8(s, i, cp);
    // A length of 0 marks bytes that are not valid UTF-8. They need the quoted form, where
    // quoteValue can write them as escapes.
    if (len == 0) return true;
    // A lone backslash needs no quotes; once quoted it is escaped.
    if (cp == ' ' || cp == '=' || cp == '"' || !printable(cp)) return true;
    i += len;
  }
  return false;
}

void appendField(std::string& out, std::string_view key, std::string_view value) {
  out += quoteValue(key);
  out += '=';
  out += quoteValue(value);
}

std::string localTimeNow() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string zone;
  // Seconds east of UTC. An offset of 19800 gives +05:30 and -12600 gives -03:30; the sign is
  // taken off first, since dividing a negative number would put a minus into both parts.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, zone);
}

}  // namespace

// Uses fmt for the shortest text that reads back as the same number: 0.1 stays 0.1, where
// std::to_string would give 0.100000.
Attr::Attr(std::string k, double v) : key(std::move(k)), value(fmt::format("{}", v)) {}

std::string quoteValue(std::string_view value) {
  if (!needsQuoting(value)) return std::string(value);
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp;
    std::size_t len = decodeUtf8(value, i, cp);
    // Escapes a single byte and tries again at the next, so one bad byte does not swallow the
    // valid text after it.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp) || cp == ' ') {
          out.append(value.substr(i, len));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string formatRecord(std::string_view time, Level level, std::string_view msg, Attrs attrs) {
  std::string line;
  line.reserve(64 + msg.size());
  appendField(line, "time", time);
  line += ' ';
  appendField(line, "level", levelName(level));
  line += ' ';
  appendField(line, "msg", msg);
  for (const Attr& a : attrs) {
    line += ' ';
    appendField(line, a.key, a.value);
  }
  return line;
}

void write(Level level, std::string_view msg, Attrs attrs) {
  Destination& d = destination();
  {
    // An early look, so that discarded records cost no formatting. The lock is released again
    // while the line is built, which keeps other threads from waiting on it.
    std::lock_guard lock(d.mu);
    if (d.sink == Sink::Discard) return;
  }
  std::string line = formatRecord(localTimeNow(), level, msg, attrs);
  line += '\n';
  std::lock_guard lock(d.mu);
  // Checked again because setupLogging may have changed the sink in between; the descriptor is
  // read under this same lock.
  if (d.sink == Sink::Discard) return;
  writeAll(d.fd, line.data(), line.size());
}

bool enabled() {
  Destination& d = destination();
  std::lock_guard lock(d.mu);
  return d.sink != Sink::Discard;
}

bool toStandardError() {
  Destination& d = destination();
  std::lock_guard lock(d.mu);
  return d.sink == Sink::Stderr;
}

void setupLogging(bool debug) {
  Destination& d = destination();
  if (!debug) {
    std::lock_guard lock(d.mu);
    // Only a file opened here is closed. Standard error belongs to the whole process and stays
    // open.
    if (d.sink == Sink::File) ::close(d.fd);
    d.sink = Sink::Discard;
    d.fd = -1;
    return;
  }
  // Given a null buffer, getcwd allocates one of the right size, which is freed below.
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    Shutdown(Error::plain(fmt::format("getwd: {}", std::strerror(errno))));
  }
  std::string path = std::string(cwd) + "/debug.log";
  std::free(cwd);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Shutdown(Error::plain(fmt::format("open {}: {}", path, std::strerror(errno))));
  }
  // Locked only now: the failure paths above end in Shutdown, which logs through write and would
  // deadlock on this mutex.
  std::lock_guard lock(d.mu);
  if (d.sink == Sink::File) ::close(d.fd);
  d.sink = Sink::File;
  d.fd = fd;
}

}  // namespace vantle::log
