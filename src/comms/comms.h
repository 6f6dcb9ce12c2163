// The extension bridge: the WebSocket server the extension's background
// script connects to, the one ordered queue of messages to it, and dispatch of
// the messages it sends.
//
// Messages are comma-separated texts led by a command word; see protocol.h.
//
//   comms::setHandler("/frame_text", [](const comms::Message& m) { ... m.rest() ... });
//   comms::sendMessageToWebExtension("/tab_command,/scroll_status,0,12");
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vantle::comms {

// One received message split at every comma. `piece(0)` is the command;
// `rest()` is everything after the first comma, re-joined (payloads that hold
// JSON, URLs or free text may themselves contain commas).
//
// Pieces are found on demand rather than stored: a text frame of several
// megabytes has a comma per cell, and handlers only ever look at the first
// few pieces and the rest.
//
// A received message is a view of the reader's buffer, valid while its
// handler runs: a frame of many megabytes is never copied out of it.
class Message {
 public:
  explicit Message(std::string text);
  // Views `text`, which the caller keeps alive while the message is used;
  // `readable` bytes from text.data() may be read (at least text.size()).
  Message(std::string_view text, std::size_t readable);
  Message(const Message& other);
  Message& operator=(const Message&) = delete;

  std::string_view text() const { return text_; }
  std::string_view command() const;
  // The n-th comma piece (0 is the command), or "" when there is none.
  std::string_view piece(std::size_t n) const;
  // Commas + 1: a text with no comma is one piece, the command.
  std::size_t pieceCount() const;
  // Everything after the first comma; "" when there is no comma.
  std::string_view rest() const;
  // Bytes that may be read from rest().data(), at least rest().size(): the
  // slack of the receive buffer lets a parser that reads past the end of
  // its input (simdjson) read the payload in place.
  std::size_t restReadable() const;

 private:
  std::string owned_;      // empty for a view
  std::string_view text_;  // owned_ or the caller's bytes
  std::size_t readable_;
  std::size_t firstComma_;  // std::string::npos when there is none
};

// Bytes the reader keeps readable after every received message (at least
// the padding the frame decoder's parser reads past the end).
inline constexpr std::size_t kReceiveSlack = 64;

// Thread-safe and never blocks: the text joins the one ordered outgoing queue
// and is written by the live connection's writer, one write at a time.
// - Before any extension has connected it is logged ("Webextension not
//   connected. Message not sent") and dropped.
// - Between a close and the next connection it is held, up to
//   kHoldLimit messages and kHoldTimeMs, and sent after the next connection's
//   own first messages; older or further ones are logged and dropped.
// - A "/status,<notice>" also goes to the status notice hook (below), so the
//   user sees the program's own notices.
void sendMessageToWebExtension(std::string text);
inline constexpr std::size_t kHoldLimit = 1000;
inline constexpr int kHoldTimeMs = 5000;
// Messages are refused above this size, in both directions: a reader gets
// a close with code 1009, a sender a log line.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;

// Shows the program's own "/status" notices to the user (the extension has
// no use for them). Runs on the main event loop.
void setStatusNoticeHook(std::function<void(std::string notice)> hook);

// Handlers run on the main event loop (runtime.h), in arrival order.
using Handler = std::function<void(const Message&)>;
// Terminal-mode dispatch table, by command word; unknown commands are logged
// as "WEBEXT".
void setHandler(std::string command, Handler handler);

// Steps of the on-connect sequence that live in other units.
// Called after "/config" is queued: sets Firefox preferences again and calls
// `inForce` (from any thread) once Firefox has answered them. The start-up
// tabs, the connected hook and messages held meanwhile wait for it, at most
// kPreferencesWaitLimit.
void setPreferencesHook(std::function<void(std::function<void()> inForce)> hook);
inline constexpr std::chrono::milliseconds kPreferencesWaitLimit{3000};
// Called in terminal mode after the preferences: sends "/tty_size".
void setTtySizeHook(std::function<void()> hook);
// Called after each connection's own first messages and the held ones, so
// what it sends comes after them.
void setConnectedHook(std::function<void()> hook);
// HTTP mode: each "/raw_text" reply, by request ID, with its inner JSON text.
void setRawTextHandler(std::function<void(std::string requestId, std::string json)> handler);

// True once an extension has connected; never cleared.
bool extensionConnected();
// Connections upgraded and not yet closed (usually 0 or 1).
std::size_t openConnections();

// Dispatch of one received message, as the reader does it: by the
// `http-server-mode` setting, then by command (exposed for tests).
void handleWebextensionCommand(std::string text);
void handleWebextensionCommand(const Message& m);

// Stores a Base64 JPEG as "vantle-screenshot<digits>.jpg" in TMPDIR (else
// /tmp), owner-only, and sends "/status,Screenshot saved to <path>". Bad
// Base64 or a file error is logged and reported as "/status,Screenshot
// failed: <reason>"; the session goes on. Returns the path, or "" on failure.
std::string saveScreenshot(std::string_view base64);

// Messages as the logs show them: the user's keys and typed text stay out.
// Outgoing: a "/stdin" or "/tab_command,/input_box" message is cut to those
// command words. Incoming (the extension's echoes and log lines): everything
// after the first "/stdin," or "/input_box," is left out.
std::string outgoingLogText(std::string_view text);
std::string incomingLogText(std::string_view text);

// The port an extension that was not told one connects to.
inline constexpr unsigned short kExtensionDefaultPort = 3334;

// Binds the server's socket on 127.0.0.1 once and returns its port; later
// calls return the same port. `vantle.websocket-port` 0 takes a free port
// from the system (kExtensionDefaultPort with firefox.use-existing, whose
// extension cannot be told one); any other value is that port. Called
// before Firefox starts, so the port can be written into the extension's
// archive. A port that cannot be bound ends the program with "Error starting
// websocket server: %w"; for a configured port the message names the
// setting.
unsigned short listenForExtension();

// listenForExtension(), then serves on the main event loop. Returns at once.
void startWebSocketServer();

}  // namespace vantle::comms
