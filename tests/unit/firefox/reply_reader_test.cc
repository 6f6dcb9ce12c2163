// Marionette's reply stream, cut anywhere: every case gives the same replies
// whole, in two pieces at every point and byte by byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firefox/internal/reply_reader.h"

namespace vantle::firefox::internal {
namespace {

using Reply = ReplyReader::Reply;

// The prefix counts the bytes of the JSON, without the colon: `[1,8]` goes out as `5:[1,8]`.
std::string frame(const std::string& json) { return std::to_string(json.size()) + ":" + json; }

// One reader takes all the pieces, so what a cut leaves unfinished must survive inside it until
// the next feed. `framed` is read after the last piece and tells how the whole stream ended.
std::vector<Reply> feedAll(const std::vector<std::string>& pieces, bool& framed) {
  ReplyReader reader;
  std::vector<Reply> out;
  for (const auto& piece : pieces) {
    for (auto& r : reader.feed(piece)) out.push_back(r);
  }
  framed = reader.framed();
  return out;
}

TEST(ReplyReader, RepliesWhateverTheCuts) {
  // The filler alone is `kLargestRead` bytes and the rest adds 13, so the reply is over the limit
  // however that is counted. Its id is 9; were it read after all, a reply 9 would show up before
  // 10.
  const std::string big = "[1,9,null,\"" + std::string(ReplyReader::kLargestRead, 'x') + "\"]";
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Reply> replies;
    bool framed;
  } cases[] = {
      {"greeting, then a reply",
       frame(R"({"applicationType":"gecko","marionetteProtocol":3})") + frame(R"([1,0,null,{"value":null}])"),
       {{0, ""}},
       true},
      {"errors: a code, or anything else that is not null",
       frame(R"([1,3,{"error":"no such window","message":"x"},null])") + frame(R"([1,4,"bad",null])") +
           frame(R"([1,5,{"message":"no code"},null])"),
       {{3, "no such window"}, {4, "error"}, {5, "error"}},
       true},
      {"no reply: a command, a short array, not JSON; the stream goes on",
       frame(R"([0,7,"X",{}])") + frame("[1,8]") + frame("{oops") + frame(R"([1,9,null,{}])"),
       {{9, ""}},
       true},
      {"a reply too large to read is passed over", frame(big) + frame(R"([1,10,null,{}])"), {{10, ""}}, true},
      {"a reply, then bytes that are not framed", frame(R"([1,1,null,{}])") + "x5:[1,2,null,{}]", {{1, ""}}, false},
      {"a length of thirteen digits", "1234567890123:[1,2,null,{}]", {}, false},
      {"no colon after twelve bytes", "1234567890123", {}, false},
      {"a reply not yet whole", frame(R"([1,1,null,{}])").substr(0, 10), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool framed = true;
    EXPECT_EQ(feedAll({c.stream}, framed), c.replies);
    EXPECT_EQ(framed, c.framed);
    std::vector<std::string> bytes;
    for (char ch : c.stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(feedAll(bytes, framed), c.replies) << "byte by byte";
    EXPECT_EQ(framed, c.framed);
    // Every cut replays the whole stream, so the work grows with the square of its length; the
    // oversized reply is tried whole and byte by byte only.
    if (c.stream.size() > 4096) continue;
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
      SCOPED_TRACE(cut);
      // Both pieces hold at least one byte, as `cut` runs from 1 to size - 1. ASSERT ends the test
      // at the first bad cut instead of repeating the failure for each later one.
      ASSERT_EQ(feedAll({c.stream.substr(0, cut), c.stream.substr(cut)}, framed), c.replies);
      ASSERT_EQ(framed, c.framed);
    }
  }
}

}  // namespace
}  // namespace vantle::firefox::internal
