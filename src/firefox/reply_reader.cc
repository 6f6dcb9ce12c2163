/*
 * Cuts a byte stream into "<length>:<JSON>" frames and returns the replies found in them. Bytes
 * may arrive split anywhere: an unfinished frame waits in `partial_` for the next call, and
 * `skip_` counts what is still to be passed over of a frame too large to keep. Calls must
 * therefore follow stream order.
 */
#include "firefox/internal/reply_reader.h"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace vantle::firefox::internal {
namespace {

// More digits than this is no length of Firefox's.
constexpr std::size_t kMaxLengthDigits = 12;

void readReply(std::string_view json, std::vector<ReplyReader::Reply>& out) {
  boost::system::error_code ec;
  auto value = boost::json::parse(json, ec);
  if (ec || !value.is_array()) return;
  const auto& reply = value.as_array();
  // A reply is [1, id, error, result]; other JSON, such as the greeting object, is dropped here.
  if (reply.size() != 4 || !reply[0].is_int64() || reply[0].as_int64() != 1 || !reply[1].is_int64()) return;
  std::string error;
  if (const auto* e = reply[2].if_object()) {
    const auto* code = e->if_contains("error");
    error = code && code->is_string() ? std::string(code->as_string()) : "error";
  } else if (!reply[2].is_null()) {
    error = "error";
  }
  out.push_back({reply[1].as_int64(), std::move(error)});
}

}  // namespace

std::vector<ReplyReader::Reply> ReplyReader::feed(std::string_view bytes) {
  std::vector<Reply> out;
  while (framed_ && !bytes.empty()) {
    if (skip_ > 0) {
      std::size_t n = std::min(skip_, bytes.size());
      skip_ -= n;
      bytes.remove_prefix(n);
      continue;
    }
    partial_.append(bytes);
    bytes = {};
    for (;;) {
      std::size_t colon = partial_.find(':');
      // Up to 12 bytes without a colon may still be an unfinished length; a 13th rules that out.
      if (colon == std::string::npos && partial_.size() <= kMaxLengthDigits) break;
      std::size_t length = 0;
      bool digits = colon != std::string::npos && colon > 0 && colon <= kMaxLengthDigits;
      for (std::size_t i = 0; digits && i < colon; ++i) {
        if (partial_[i] < '0' || partial_[i] > '9') digits = false;
        length = length * 10 + static_cast<std::size_t>(partial_[i] - '0');
      }
      if (!digits) {
        // Without a valid length the next frame's start is unknown, so later calls return nothing.
        framed_ = false;
        partial_.clear();
        return out;
      }
      std::size_t have = partial_.size() - colon - 1;
      if (length > kLargestRead) {
        // Whatever follows it in `partial_` is part of it or comes after
        // the skip; the rest of the frame is passed over as it arrives.
        std::size_t taken = std::min(length, have);
        std::string after = partial_.substr(colon + 1 + taken);
        partial_.clear();
        skip_ = length - taken;
        // Bytes left to skip mean `partial_` was used up, so `after` is empty.
        if (skip_ > 0) break;
        partial_ = std::move(after);
        continue;
      }
      // With "5:ab", `have` is 2, so the frame waits for three more bytes.
      if (have < length) break;
      readReply(std::string_view(partial_).substr(colon + 1, length), out);
      partial_.erase(0, colon + 1 + length);
    }
  }
  return out;
}

}  // namespace vantle::firefox::internal
