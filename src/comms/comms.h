// The extension bridge: the WebSocket server the extension's background
// script connects to, the one ordered queue of messages to it, and dispatch of
// the messages it sends.
//
// Messages are comma-separated texts led by a command word; see protocol.h.
//
//   comms::setHandler("/frame_text", [](const comms::Message& m) { ... m.rest() ... });
//   comms::sendMessageToWebExtension("/tab_command,/scroll_status,0,12");
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::comms {

// One received message split at every comma. `pieces()[0]` is the command;
// `rest()` is everything after the first comma, re-joined (payloads that hold
// JSON, URLs or free text may themselves contain commas).
class Message {
 public:
  explicit Message(std::string text);
  const std::string& text() const { return text_; }
  std::string_view command() const;
  // The n-th comma piece (0 is the command), or "" when there is none.
  std::string_view piece(std::size_t n) const;
  std::size_t pieceCount() const { return pieces_.size(); }
  std::string_view rest() const;

 private:
  std::string text_;
  std::vector<std::string_view> pieces_;  // views into text_
};

// Thread-safe and never blocks: the text joins the one ordered outgoing queue
// and is written by the live connection's writer. Before any extension has
// connected it is logged ("Webextension not connected. Message not sent") and
// dropped.
void sendMessageToWebExtension(std::string text);

// Handlers run on the main event loop (runtime.h), in arrival order.
using Handler = std::function<void(const Message&)>;
// Terminal-mode dispatch table, by command word; unknown commands are logged
// as "WEBEXT".
void setHandler(std::string command, Handler handler);

// Steps of the on-connect sequence that live in other units.
// Called after "/config" is queued: sets Firefox preferences again.
void setPreferencesHook(std::function<void()> hook);
// Called in terminal mode after the preferences: sends "/tty_size".
void setTtySizeHook(std::function<void()> hook);
// HTTP mode: each "/raw_text" reply, by request ID, with its inner JSON text.
void setRawTextHandler(std::function<void(std::string requestId, std::string json)> handler);

// True once an extension has connected; never cleared.
bool extensionConnected();

// Listens on 127.0.0.1:`vantle.websocket-port` and serves on the main event
// loop. Returns once listening; a failure to listen ends the program with
// "Error starting websocket server: %w".
void startWebSocketServer();

}  // namespace vantle::comms
