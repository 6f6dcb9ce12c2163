// Marionette's replies as they arrive: a byte stream of frames
// "<length>:<JSON>", cut anywhere by the reads. Only what matches a reply to
// its command is read: the id and the error code of [1, id, error, result].
//
//   ReplyReader reader;
//   for (const auto& r : reader.feed(bytes)) done(r.id, r.error);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::firefox::internal {

class ReplyReader {
 public:
  struct Reply {
    std::int64_t id = 0;
    std::string error;  // Marionette's error code; "" when the command succeeded
    bool operator==(const Reply&) const = default;
  };

  // A reply larger than this is skipped unread: none that is waited for
  // comes near it.
  static constexpr std::size_t kLargestRead = 1u << 20;

  // The replies that `bytes` completes, in stream order. Frames that are no
  // reply (the greeting, an object) or not JSON are passed over. Once the
  // stream stops being framed (a length that is not one to twelve digits
  // before a colon), nothing more is read: framed() turns false.
  std::vector<Reply> feed(std::string_view bytes);
  bool framed() const { return framed_; }

 private:
  // Invariant: partial_ is shorter than a whole frame of at most kLargestRead
  // bytes; while skip_ > 0, partial_ is empty.
  std::string partial_;
  std::size_t skip_ = 0;  // bytes of an oversized frame still to pass over
  bool framed_ = true;
};

}  // namespace vantle::firefox::internal
