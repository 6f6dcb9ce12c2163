// Message splitting and the log forms of messages.
#include <algorithm>
#include <string>
#include <string_view>

#include "comms/comms.h"
#include "comms/protocol.h"

namespace vantle::comms {

Message::Message(std::string text)
    : owned_(std::move(text)), text_(owned_), readable_(owned_.size()), firstComma_(text_.find(',')) {}

Message::Message(std::string_view text, std::size_t readable)
    : text_(text), readable_(std::max(readable, text.size())), firstComma_(text_.find(',')) {}

// A copy owns its bytes: the reader's buffer goes on to the next message.
Message::Message(const Message& other) : Message(std::string(other.text_)) {}

std::size_t Message::restReadable() const {
  if (firstComma_ == std::string::npos) return 0;
  return readable_ - (firstComma_ + 1);
}

std::string_view Message::command() const {
  std::string_view all = text_;
  return firstComma_ == std::string::npos ? all : all.substr(0, firstComma_);
}

std::string_view Message::rest() const {
  if (firstComma_ == std::string::npos) return {};
  return std::string_view(text_).substr(firstComma_ + 1);
}

std::string_view Message::piece(std::size_t n) const {
  std::string_view all = text_;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t comma = all.find(',', start);
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
  std::size_t end = all.find(',', start);
  return all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::size_t Message::pieceCount() const {
  return 1 + static_cast<std::size_t>(std::count(text_.begin(), text_.end(), ','));
}

std::string outgoingLogText(std::string_view text) {
  // The command words only: what follows carries the user's keys and text.
  auto cutTo = [&](std::string_view prefix) -> bool {
    return text.substr(0, prefix.size()) == prefix &&
           (text.size() == prefix.size() || text[prefix.size()] == ',');
  };
  static const std::string inputBox = std::string(protocol::kTabCommand) + "," + std::string(protocol::kInputBox);
  if (cutTo(protocol::kStdin)) return std::string(protocol::kStdin);
  if (cutTo(inputBox)) return inputBox;
  return std::string(text);
}

std::string incomingLogText(std::string_view text) {
  // The extension echoes what it receives ("Message from terminal: /stdin,{...}")
  // and pages log their input boxes; keep the words, drop what was typed.
  static const std::string stdinWord = std::string(protocol::kStdin) + ",";
  static const std::string inputBoxWord = std::string(protocol::kInputBox) + ",";
  std::size_t cut = std::string_view::npos;
  for (const std::string& word : {stdinWord, inputBoxWord}) {
    std::size_t at = text.find(word);
    if (at != std::string_view::npos) cut = std::min(cut, at + word.size());
  }
  return std::string(text.substr(0, cut));
}

}  // namespace vantle::comms
