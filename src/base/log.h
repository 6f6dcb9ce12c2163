// The process-wide structured logger.
//
// Every unit logs through these three functions. With --debug the records go
// to ./debug.log as one line each:
//   time=2026-12-20T04:30:30.123+01:00 level=INFO msg="Starting websocket server..." port=3334
// otherwise they are discarded. Safe to call from any thread; a record is
// written whole under one lock, so lines never interleave.
//
//   log::info("Raw text for", {{"RequestID", id}});
//   log::error("Socket writer detected unexpected closure of websocket", {{"error", ec.message()}});
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vantle::log {

enum class Level { Info, Warn, Error };

// One key=value attribute. Values are kept as their plain text form.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Attr(std::string k, T v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, double v);
};

using Attrs = std::initializer_list<Attr>;

void write(Level level, std::string_view msg, Attrs attrs = {});
inline void info(std::string_view msg, Attrs attrs = {}) { write(Level::Info, msg, attrs); }
inline void warn(std::string_view msg, Attrs attrs = {}) { write(Level::Warn, msg, attrs); }
inline void error(std::string_view msg, Attrs attrs = {}) { write(Level::Error, msg, attrs); }

// Chooses the destination: ./debug.log (truncated, 0644) when `debug` is set,
// a discarding sink otherwise. Before it runs, records go to standard error.
// Failure to open the file ends the program through Shutdown.
void setupLogging(bool debug);

// True when records are kept; lets callers skip building costly attributes.
bool enabled();

// True until setupLogging has chosen the file or the discarding sink.
bool toStandardError();

// The text of one record without the trailing newline; exposed for tests.
std::string formatRecord(std::string_view time, Level level, std::string_view msg, Attrs attrs);

// A value as the log writes it: bare, or quoted with backslash escapes when it
// is empty or holds a space, '=', '"' or a non-printing character.
std::string quoteValue(std::string_view value);

}  // namespace vantle::log
