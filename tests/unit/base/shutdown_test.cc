/*
 * Checks which errors carry a stack and count as a normal exit, then how Shutdown turns an error
 * into a log record, a screen finaliser call and an exit status. The tests that end the program do
 * so in a child process, so finalisers and log settings made there do not reach later tests.
 * Finalisers use write(), which may also be called from a signal handler.
 */
#include "base/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

namespace vantle {
namespace {

// Before setupLogging the records go to standard error, where the death
// tests read them.

TEST(Error, StackOnlyWhereMade) {
  Error plain = Error::plain("Error starting websocket server: address in use");
  EXPECT_FALSE(plain.hasStack());
  EXPECT_EQ(plain.stack(), "");
  EXPECT_FALSE(plain.isNormal());

  Error checked = Error::withStack("Firefox version 57 or newer is required");
  EXPECT_TRUE(checked.hasStack());
  EXPECT_NE(checked.stack(), "");
  EXPECT_EQ(checked.typeName(), "*errors.errorString");

  // Wrapping puts the prefix before the text and drops the stack, but a wrapped normal exit still
  // counts as normal.
  Error wrapped = checked.wrap("launch: ");
  EXPECT_EQ(wrapped.text(), "launch: Firefox version 57 or newer is required");
  EXPECT_FALSE(wrapped.hasStack());
  EXPECT_FALSE(wrapped.isNormal());

  EXPECT_EQ(normalExit().text(), "normal");
  EXPECT_TRUE(normalExit().isNormal());
  EXPECT_TRUE(normalExit().hasStack());
  EXPECT_TRUE(normalExit().wrap("quit: ").isNormal());
  // Every call must give the same object, not an equal copy.
  EXPECT_EQ(&normalExit(), &normalExit());
}

TEST(ShutdownDeathTest, ExitStatusAndRecord) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string record;
  };
  // The records are regular expressions: \\* is a literal star and \\\\n the backslash and n of an
  // escaped line break. An error with a stack is logged as errorStack, one without as error.
  const Case cases[] = {
      {"normal exit", normalExit(), 0,
       "level=ERROR msg=\"shutting down\" errorStack=\"\\*errors.errorString normal\\\\n"},
      {"wrapped normal exit", normalExit().wrap("quit: "), 0,
       "level=ERROR msg=\"shutting down\" error=\"quit: normal\"\n"},
      {"plain error", Error::plain("Error starting websocket server: in use"), 1,
       "level=ERROR msg=\"shutting down\" error=\"Error starting websocket server: in use\"\n"},
      {"checked error", Error::withStack("Firefox not found", "*errors.fundamental"), 1,
       "errorStack=\"\\*errors.fundamental Firefox not found\\\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(Shutdown(c.err), testing::ExitedWithCode(c.status), c.record);
  }
}

TEST(ShutdownDeathTest, RestoresTheScreen) {
  EXPECT_EXIT(
      {
        setScreenFinaliser([] { ::write(STDERR_FILENO, "screen restored\n", 16); });
        Shutdown(Error::plain("boom"));
      },
      testing::ExitedWithCode(1), "shutting down.*\nscreen restored\n");
}

// The ^ and $ anchors cover all of standard error, so a stray log record fails the test.
TEST(ShutdownDeathTest, SaysWhyOnceTheLogIsChosen) {
  // Without --debug the record is discarded, so the reason follows the
  // restored screen; a normal quit says nothing.
  EXPECT_EXIT(
      {
        log::setupLogging(false);
        setScreenFinaliser([] { ::write(STDERR_FILENO, "screen restored\n", 16); });
        Shutdown(Error::withStack("Firefox binary not found: /nope"));
      },
      testing::ExitedWithCode(1), "^screen restored\nvantle: Firefox binary not found: /nope\n$");
  EXPECT_EXIT(
      {
        log::setupLogging(false);
        Shutdown(normalExit());
      },
      testing::ExitedWithCode(0), "^$");
}

TEST(ShutdownDeathTest, FirstCallerDecides) {
  // A second thread ending the program while the first is finalising must
  // neither change the status nor run the finaliser twice.
  EXPECT_EXIT(
      {
        setScreenFinaliser([] {
          ::write(STDERR_FILENO, "finalise\n", 9);
          // Detached, since the finaliser must finish even if this second call never returns. The
          // closing $ of the pattern rejects a second "finalise".
          std::thread([] { Shutdown(normalExit()); }).detach();
          ::usleep(50 * 1000);
        });
        Shutdown(Error::plain("first"));
      },
      testing::ExitedWithCode(1), "error=first\nfinalise\n$");
}

// The finaliser has to run first, yet the process must still die of the same signal rather than
// exit with a status.
TEST(ShutdownDeathTest, FatalSignalRestoresThenDies) {
  const int signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          setScreenFinaliser([] { ::write(STDERR_FILENO, "screen restored\n", 16); });
          ::raise(sig);
        },
        testing::KilledBySignal(sig), "screen restored\nvantle: fatal signal [0-9]+\n");
  }
}

// Each call uses at least 4096 bytes of stack, so 8 MiB last for at most 2048 calls. Reading pad
// after the call keeps it from becoming a loop that never fills the stack.
[[gnu::noinline]] int recurse(volatile int* depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(*depth);
  *depth = *depth + 1;
  return recurse(depth) + pad[0];
}

// No stack is left for an ordinary handler here, so this passes only if the handler runs on a
// separate one.
TEST(ShutdownDeathTest, StackOverflowStillRestores) {
  EXPECT_EXIT(
      {
        setScreenFinaliser([] { ::write(STDERR_FILENO, "screen restored\n", 16); });
        volatile int depth = 0;
        recurse(&depth);
      },
      testing::KilledBySignal(SIGSEGV), "screen restored\n");
}

}  // namespace
}  // namespace vantle
