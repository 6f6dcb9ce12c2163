// Turns the bytes a terminal sends into key, mouse and paste events.
//
//   screen::KeyDecoder decoder;
//   decoder.setScreenSize(80, 24);
//   decoder.feed(bytes, [](const screen::Event& e) { ... });
//   if (decoder.waiting()) { /* after a short delay: */ decoder.flush(emit); }
//
// The sequences are data: tables of fixed sequences and templates with a
// modifier slot, built once into a tree. Each sub-decoder answers "complete",
// "not mine" or "need more bytes". Bytes that no sub-decoder claims are
// dropped. A sequence split across feeds is held until it completes; a lone
// Esc (or an unfinished sequence) is only decided by flush(), which the
// caller runs after the escape delay.
//
// Events follow the numbering of keys.h. A control character arrives as its
// own code for both key and character, with Ctrl, except Backspace (8), Tab
// (9), Enter (13), Esc (27) and DEL (127). Inside a bracketed paste every
// character is a kKeyRune with `pasted` set (control characters included,
// so an Esc in pasted text never starts a sequence), and a line break
// ("\r", "\n" or "\r\n") is one Enter with `pasted` set.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "screen/screen.h"

namespace vantle::screen {

class KeyDecoder {
 public:
  using Emit = std::function<void(const Event&)>;

  // The longest sequence held while waiting for its end; a longer unfinished
  // sequence is dropped.
  static constexpr std::size_t kMaxPending = 64;

  KeyDecoder();

  // Mouse positions are clamped to this size.
  void setScreenSize(int width, int height);

  // Decodes `bytes` after whatever was held, emitting every complete event.
  void feed(std::string_view bytes, const Emit& emit);
  // True when bytes are held that more input could still complete.
  bool waiting() const { return !pending_.empty(); }
  // How many bytes are held; never more than kMaxPending.
  std::size_t heldBytes() const { return pending_.size(); }
  // Decides the held bytes as if nothing more will come: a lone Esc is the
  // Esc key, Esc and a character is that character with Alt. Afterwards
  // nothing is held.
  void flush(const Emit& emit);

  bool inPaste() const { return in_paste_; }
  // Ends a paste whose end marker never came (a terminal cut off in the
  // middle): held bytes are pasted text, and keys are keys again.
  void endPaste(const Emit& emit);
  // Bytes dropped as not belonging to any known sequence, for the log.
  std::size_t droppedBytes() const { return dropped_; }

 private:
  // Decodes from the start of `in`; returns the bytes used, or 0 when `in`
  // is an unfinished sequence that more bytes may complete (only when
  // `final` is false). `alt_allowed` is false inside an Esc prefix.
  std::size_t decodeOne(std::string_view in, bool final, const Emit& emit, bool alt_allowed = true);
  std::size_t decodePaste(std::string_view in, bool final, const Emit& emit);

  std::string pending_;  // an unfinished sequence, at most kMaxPending bytes
  bool in_paste_ = false;
  bool paste_cr_ = false;  // the last pasted byte was "\r": a following "\n" is the same line break
  int width_ = 80, height_ = 24;
  std::size_t dropped_ = 0;
};

}  // namespace vantle::screen
