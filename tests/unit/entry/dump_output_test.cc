/*
 * Tests how dumped pages are written and how their inputs are read. PageWriter gets one result per
 * address, in whatever order they finish, and writes page text to one descriptor and failure lines
 * to another; Captured stands behind those descriptors so that the bytes can be compared. The
 * other tests cover the steps around it: turning a page's JSON reply into a result, choosing the
 * text form, refusing addresses and working out the column count.
 */
#include "entry/dump_output.h"

#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantle::dump {
namespace {

// What a file descriptor received, read back from a temporary file.
class Captured {
 public:
  // tmpfile gives a file without a lasting name, which is removed when the destructor closes it.
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  int fd() const { return ::fileno(file_); }
  std::string text() const {
    std::string out;
    char buf[4096];
    // pread takes its own offset and leaves the descriptor's position alone. A plain read would
    // start where the writer stopped and find nothing, and moving the position back would make
    // later writes overwrite earlier ones.
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd(), buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  std::FILE* file_;
};

// One call to PageWriter::done: index points into the address list, and text is the page when ok
// is true or the reason for the failure when it is false.
struct Done {
  std::size_t index;
  bool ok;
  std::string text;
};

TEST(PageWriter, WritesInTheOrderGivenWhateverOrderPagesComeIn) {
  const std::vector<std::string> addresses = {"https://a.example/", "https://b.example/", "https://c.example/"};
  struct Case {
    const char* name;
    std::vector<Done> events;
    std::string out;
    std::string err;
    std::size_t failed;
  };
  // Pages are separated by a form feed line, "\f\n", placed only between pages that were written.
  // With b failed, A and C give "A\n\f\nC\n", with one separator rather than two.
  const Case cases[] = {
      {"in order", {{0, true, "A\n"}, {1, true, "B\n"}, {2, true, "C\n"}}, "A\n\f\nB\n\f\nC\n", "", 0},
      {"last first is held", {{2, true, "C\n"}, {1, true, "B\n"}, {0, true, "A\n"}}, "A\n\f\nB\n\f\nC\n", "", 0},
      {"a line break added where the text lacks one", {{0, true, "A"}, {1, true, "B"}, {2, true, "C"}},
       "A\n\f\nB\n\f\nC\n", "", 0},
      {"a failure between: one separator, one line",
       {{1, false, "connection refused"}, {0, true, "A\n"}, {2, true, "C\n"}}, "A\n\f\nC\n",
       "vantle: https://b.example/: connection refused\n", 1},
      {"a failure first: no separator before the first page",
       {{0, false, "HTTP status 404 Not Found"}, {1, true, "B\n"}, {2, false, "timed out"}}, "B\n",
       "vantle: https://a.example/: HTTP status 404 Not Found\nvantle: https://c.example/: timed out\n", 2},
      {"a second result and an index past the end are ignored",
       {{0, true, "A\n"}, {0, false, "late"}, {7, true, "X"}, {1, true, "B\n"}, {2, true, "C\n"}},
       "A\n\f\nB\n\f\nC\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured out, err;
    PageWriter writer(addresses, out.fd(), err.fd());
    for (const Done& d : c.events) {
      // Checked before each event, so an ignored one must not count as progress: in the last case
      // the repeated 0 and the index 7 leave the writer waiting for 1 and 2.
      EXPECT_FALSE(writer.finished());
      writer.done(d.index, {d.ok, d.text});
    }
    EXPECT_TRUE(writer.finished());
    EXPECT_EQ(out.text(), c.out);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(writer.failedCount(), c.failed);
    EXPECT_EQ(writer.anyFailed(), c.failed > 0);
    EXPECT_EQ(writer.outputError(), 0);
  }
}

// SIGPIPE is ignored because its default action would end the test process at the first write.
// With it ignored, that write fails with EPIPE, which the writer can record.
TEST(PageWriter, AReaderThatWentAwayIsNotedAndNothingMoreIsWritten) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  Captured err;
  PageWriter writer({"https://a.example/", "https://b.example/", "https://c.example/"}, fds[1], err.fd());
  writer.done(0, {true, "A\n"});
  EXPECT_EQ(writer.outputError(), EPIPE);
  writer.done(1, {true, "B\n"});
  writer.done(2, {false, "refused"});
  // Results still count after the output has failed; otherwise a caller waiting for finished()
  // would wait for ever.
  EXPECT_TRUE(writer.finished());
  // Failures are still told.
  EXPECT_EQ(err.text(), "vantle: https://c.example/: refused\n");
  ::close(fds[1]);
}

TEST(DumpOutput, TheReplyOfAPage) {
  struct Case {
    const char* json;
    bool ok;
    std::string text;
  };
  // A reply with a status is a failure, and its body becomes a one-line reason: inner line breaks
  // turn into spaces and the last one is dropped, which suits PageWriter's one line per failure. A
  // successful body keeps its line breaks. The j delimiter is needed because one body ends in )",
  // which would close a plain raw string.
  const Case cases[] = {
      {R"j({"body":"\nHello\n","page_load_duration":5,"parsing_duration":2})j", true, "\nHello\n"},
      {R"j({"body":"connection refused (NS_ERROR_CONNECTION_REFUSED)","status":502})j", false,
       "connection refused (NS_ERROR_CONNECTION_REFUSED)"},
      {R"j({"body":"Vantle will not render this page:\nits address is private.\n","status":403})j", false,
       "Vantle will not render this page: its address is private."},
      {R"j({"body":"","status":404})j", false, "failed with status 404"},
      {R"j(not json)j", false, "the page's reply held no text"},
      {R"j({"body":""})j", false, "the page's reply held no text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    PageResult r = resultOf(c.json);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(DumpOutput, FormsAndAddresses) {
  EXPECT_EQ(rawTextMode("plain"), "PLAIN");
  EXPECT_EQ(rawTextMode("html"), "HTML");
  // The accepted name is "markup"; the mode it maps to, "DOM", is not accepted back in lower case.
  EXPECT_EQ(rawTextMode("markup"), "DOM");
  EXPECT_EQ(rawTextMode("dom"), std::nullopt);

  // std::nullopt means not refused. "localhost:8080/x" must pass although the text before its
  // colon could be read as a scheme, and so must words that form no address.
  for (const char* allowed : {"https://example.org/", "http://127.0.0.1:8000/x", "example.org", "localhost:8080/x",
                              "two words"}) {
    EXPECT_EQ(refusedAddress(allowed), std::nullopt) << allowed;
  }
  EXPECT_EQ(refusedAddress("file:///etc/passwd"),
            "only web addresses (http: and https:) can be dumped, not a file: address");
  EXPECT_NE(refusedAddress("javascript:alert(1)"), std::nullopt);
  EXPECT_NE(refusedAddress("about:config"), std::nullopt);
}

TEST(DumpOutput, ColumnsFromTheFlagTheTerminalOrOneHundred) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A positive first argument is the flag's value and is capped at kMaxColumns. Zero means that no
  // width was given, so the descriptor is asked, and a pipe has no width to offer.
  EXPECT_EQ(textColumns(80, fds[1]), 80);
  EXPECT_EQ(textColumns(99999, fds[1]), kMaxColumns);
  EXPECT_EQ(textColumns(0, fds[1]), 100) << "not a terminal";
  ::close(fds[0]);
  ::close(fds[1]);

  int master = -1, slave = -1;
  winsize size{};
  size.ws_col = 77;
  size.ws_row = 20;
  // The pseudo-terminal starts out 77 columns wide, a number that can come neither from the
  // fallback of 100 nor from the flag.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  EXPECT_EQ(textColumns(0, slave), 77);
  EXPECT_EQ(textColumns(40, slave), 40) << "the flag wins";
  size.ws_col = 5000;
  ::ioctl(slave, TIOCSWINSZ, &size);
  // The cap holds for the terminal's own width too. The same descriptor gave 77 before, so the
  // size has to be read on each call and not remembered.
  EXPECT_EQ(textColumns(0, slave), kMaxColumns);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace vantle::dump
