/*
 * Checks how a comma-separated message is split, viewed, copied and logged, then how incoming
 * messages are dispatched. The dispatch tests load a configuration first, because http-server-mode
 * decides whether a reply goes to the single raw text handler or to the table of handlers by
 * command. Those handlers outlive a test, so tests that install one also reset it. Replies that
 * cannot be decoded end the process, so they are tried in a child process.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comms/comms.h"
#include "config/testing.h"

namespace vantle::comms {
namespace {

// Splitting ignores quotes, so JSON with commas falls into several pieces and only rest() keeps it
// whole. The command is piece 0 and counts: "/tty_size,80,24" has three pieces and the rest
// "80,24". An empty text still counts one piece, and "/screenshot," counts two although its rest
// is empty too.
TEST(Message, SplitsAtEveryCommaAndRejoinsTheRest) {
  struct Case {
    std::string text;
    std::string command;
    std::vector<std::string> pieces;  // from 1 on
    std::string rest;
  };
  const Case cases[] = {
      {"/rebuild_text", "/rebuild_text", {}, ""},
      {"/tty_size,80,24", "/tty_size", {"80", "24"}, "80,24"},
      {"/tty_size,80,24,7", "/tty_size", {"80", "24", "7"}, "80,24,7"},
      {"/new_tab,https://a.example/?x=1,2", "/new_tab", {"https://a.example/?x=1", "2"},
       "https://a.example/?x=1,2"},
      {R"(/frame_text,{"text":["a",",",""]})", "/frame_text", {R"({"text":["a")", R"(")", R"(")", R"(""]})"},
       R"({"text":["a",",",""]})"},
      {"/screenshot,", "/screenshot", {""}, ""},
      {",,", "", {"", ""}, ","},
      {"", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Message m(c.text);
    EXPECT_EQ(m.text(), c.text);
    EXPECT_EQ(m.command(), c.command);
    EXPECT_EQ(m.piece(0), c.command);
    ASSERT_EQ(m.pieceCount(), c.pieces.size() + 1);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(m.piece(i + 1), c.pieces[i]) << i;
    // An index past the end reads as empty, whether it is one too far or a thousand.
    EXPECT_EQ(m.piece(c.pieces.size() + 1), "");
    EXPECT_EQ(m.piece(1000), "");
    EXPECT_EQ(m.rest(), c.rest);
  }
}

TEST(Message, AViewOfTheReceiveBufferAndItsSlack) {
  std::string buffer = "/frame_text,{}" + std::string(64, '\0');
  // The second argument is the number of readable bytes from the start of the text, beyond the end
  // of the view. The rest starts at 12 of 78 bytes, which leaves 66: two of JSON and 64 of slack.
  const Message view(std::string_view(buffer).substr(0, 14), buffer.size());
  EXPECT_EQ(view.rest(), "{}");
  EXPECT_EQ(view.restReadable(), 2u + 64u);
  EXPECT_EQ(Message("/rebuild_text").restReadable(), 0u);
  // A copy keeps its bytes when the buffer goes on to the next message.
  const Message copy(view);
  // The new text is also 14 bytes long, so the buffer is overwritten in place. A copy that still
  // pointed into it would now read "/tab_state,{ }".
  buffer.replace(0, 14, "/tab_state,{ }");
  EXPECT_EQ(copy.text(), "/frame_text,{}");
  // The copy holds just the text, so the slack is not carried over.
  EXPECT_EQ(copy.restReadable(), 2u);
}

// Outgoing text is cut only when it begins with the sensitive command, and loses the comma as
// well. Incoming text is cut after the comma of the first such command found anywhere in it. The
// comma must follow the name directly, so "/stdinx,1" stays whole.
TEST(Message, LogTextsLeaveOutTheUsersKeysAndText) {
  struct Case {
    std::string text;
    std::string outgoing;
    std::string incoming;
  };
  const Case cases[] = {
      {R"(/stdin,{"key":256,"char":"p","mod":0})", "/stdin", "/stdin,"},
      {"/stdin", "/stdin", "/stdin"},
      {R"(/tab_command,/input_box,{"id":"x","text":"secret, really"})", "/tab_command,/input_box",
       "/tab_command,/input_box,"},
      {"/tab_command,/scroll_status,0,12", "/tab_command,/scroll_status,0,12", "/tab_command,/scroll_status,0,12"},
      {"/stdinx,1", "/stdinx,1", "/stdinx,1"},
      {R"(Message from terminal: /stdin,{"key":13})", R"(Message from terminal: /stdin,{"key":13})",
       "Message from terminal: /stdin,"},
      {R"(a,/input_box,{"text":"pw"} then /stdin,{"key":1})", R"(a,/input_box,{"text":"pw"} then /stdin,{"key":1})",
       "a,/input_box,"},
      {"log line, with, commas", "log line, with, commas", "log line, with, commas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outgoingLogText(c.text), c.outgoing);
    EXPECT_EQ(incomingLogText(c.text), c.incoming);
  }
}

TEST(Message, SendingBeforeAnyConnectionDropsAtOnce) {
  ASSERT_EQ(config::loadForTest(""), "");
  ASSERT_FALSE(extensionConnected());
  // Must return without a connection ever existing.
  for (int i = 0; i < 100; ++i) sendMessageToWebExtension("/tab_command,/scroll_status,0," + std::to_string(i));
  EXPECT_FALSE(extensionConnected());
}

using RawTextDeathTest = ::testing::Test;

TEST(RawTextDeathTest, UndecodableReplyEndsTheProgram) {
  // This style runs the test binary afresh for the child instead of only forking, so threads of
  // the parent cannot leave locks held in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"/raw_text,{not json", "Could not decode raw text reply"},
      {"/raw_text,[1,2]", "Could not decode raw text reply"},
      {R"(/raw_text,{"request_id":7,"json":"{}"})", "Could not decode raw text reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The configuration is loaded inside the child and leaves the parent's alone. Codes 3 and 0
    // tell a failed set-up and a survived reply apart from the expected 1.
    EXPECT_EXIT(
        {
          if (!config::loadForTest("http-server-mode = true\n").empty()) std::_Exit(3);
          handleWebextensionCommand(c.text);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), c.error);
  }
}

TEST(RawText, ReplyWithoutIdOrWaiterIsDroppedQuietly) {
  ASSERT_EQ(config::loadForTest("http-server-mode = true\n"), "");
  std::vector<std::pair<std::string, std::string>> got;
  setRawTextHandler([&](std::string id, std::string json) { got.emplace_back(id, json); });
  handleWebextensionCommand(R"(/raw_text,{"request_id":"","json":"{}"})");
  handleWebextensionCommand(R"(/raw_text,{"json":"{}"})");
  // The unknown member is ignored, and decoding removes one level of escaping from the inner JSON.
  handleWebextensionCommand(R"(/raw_text,{"request_id":"AB-1","json":"{\"body\":\"a,b\"}","extra":1})");
  handleWebextensionCommand("/frame_text,{}");  // logged in this mode, never decoded
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "AB-1");
  EXPECT_EQ(got[0].second, R"({"body":"a,b"})");
  // The handler refers to the local vector, so it must not stay installed after the test returns.
  setRawTextHandler(nullptr);
}

TEST(Dispatch, TerminalModeUsesTheHandlerTableAndSurvivesFaultyHandlers) {
  ASSERT_EQ(config::loadForTest(""), "");
  std::vector<std::string> seen;
  setHandler("/tab_state", [&](const Message& m) { seen.push_back(std::string(m.rest())); });
  setHandler("/frame_text", [](const Message&) { throw std::runtime_error("broken handler"); });
  handleWebextensionCommand(R"(/tab_state,{"id":1,"title":"a, b"})");
  handleWebextensionCommand("/frame_text,{}");  // logged, not fatal
  // Without a comma the handler still runs and sees an empty rest, which becomes the second entry.
  // It also shows that the exception before it did not stop dispatch.
  handleWebextensionCommand("/tab_state");
  handleWebextensionCommand("/screenshot");  // no data: dropped
  handleWebextensionCommand("no comma at all");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"({"id":1,"title":"a, b"})");
  EXPECT_EQ(seen[1], "");
  // The first lambda refers to the local vector and must be gone before that is destroyed.
  setHandler("/tab_state", nullptr);
  setHandler("/frame_text", nullptr);
}

}  // namespace
}  // namespace vantle::comms
