// vantle --dump with the real Firefox, run as from a script: standard input
// on /dev/null, no controlling terminal, standard output and error on pipes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/support/closed_port.h"
#include "e2e/support/vantle_session.h"

namespace vantle::e2e {
namespace {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs build/vantle with `args` and HOME `home`, reading both outputs to
// their end.
Outcome runVantle(const std::vector<std::string>& args, const std::filesystem::path& home,
              std::chrono::seconds limit = std::chrono::seconds(120)) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal
    int null = ::open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    setenv("TMPDIR", (home / "tmp").c_str(), 1);
    std::vector<char*> argv{const_cast<char*>("vantle")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VANTLE_BINARY, argv.data());
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (open > 0) ::kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  return r;
}

bool listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class DumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { site_ = new FixtureSite(); }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override { std::filesystem::create_directories(home_.path() / "tmp"); }
  void writeConfig(const std::string& toml) {
    std::filesystem::create_directories(home_.path() / ".config" / "vantle");
    std::ofstream(home_.path() / ".config" / "vantle" / "config.toml") << toml;
  }

  static FixtureSite* site_;
  TempDir home_;
};

FixtureSite* DumpTest::site_ = nullptr;

// The page's text exists only once its script has run. The HTTP service's
// port stays closed all along: a dump serves nothing.
TEST_F(DumpTest, PrintsScriptMadeTextInAPipeWithoutATerminal) {
  std::atomic<bool> done{false}, served{false};
  std::thread watch([&] {
    while (!done) {
      if (listening(4333)) served = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Outcome r = runVantle({"--dump", "--columns", "60", site_->url("script.html")}, home_.path());
  done = true;
  watch.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Made by script: 42"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Static text before the script."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "terminal sequences in the dump";
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(served) << "the dump listened on the HTTP service's port";
  // Every row of the page's grid is --columns wide.
  for (const std::string& line : lines(r.out)) {
    if (line.find("Made by script") != std::string::npos) EXPECT_EQ(line.size(), 60u) << "[" << line << "]";
  }
}

// The first page loads with the configured preferences in force, however
// many there are: here the last of a hundred sets the user agent its script
// reads. Without the wait for Firefox's answers the page saw its default
// user agent in one start of two even with this preference alone.
TEST_F(DumpTest, TheFirstPageHasTheConfiguredPreferences) {
  std::string prefs;
  for (int i = 0; i < 100; ++i) prefs += "\"vantle.filler.p" + std::to_string(i) + "=true\",\n";
  writeConfig("[firefox]\npreferences = [\n" + prefs + "\"general.useragent.override='VantleProbe/1'\"\n]\n");
  Outcome r = runVantle({"--dump", "--columns", "60", site_->url("agent.html")}, home_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Agent: VantleProbe/1"), std::string::npos) << r.out;
}

// The HTML form's links keep the page's own addresses: a saved dump has no
// service to lead back into.
TEST_F(DumpTest, OtherFormsComeAsTheServiceGivesThem) {
  struct Case {
    const char* flag;
    std::string page;
    std::string mustContain;
  };
  const Case cases[] = {
      {"--dump=markup", "script.html", "<p id=\"made\">Made by script: 42</p>"},
      {"--dump=html", "index.html", "<a href=\"" + site_->url("page2.html") + "\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Outcome r = runVantle({c.flag, site_->url(c.page)}, home_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.mustContain), std::string::npos) << r.out.substr(0, 3000);
    EXPECT_EQ(r.out.find("href=\"/http"), std::string::npos);
  }
}

// Pages come in the order given, a form-feed line between two printed ones;
// each page that fails is one line on standard error, and the others are
// still printed.
TEST_F(DumpTest, SeveralPagesInOrderAndFailuresEachOneLine) {
  ClosedPort refused;
  // Port 1 is one the browser never connects to: no request goes out at all.
  Outcome r = runVantle({"--dump", site_->url("index.html"), refused.url(), "http://127.0.0.1:1/",
                         site_->url("missing-page.html"), site_->url("page2.html")},
                        home_.path());
  EXPECT_EQ(r.status, 1);
  auto feed = r.out.find("\n\f\n");
  ASSERT_NE(feed, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\f", feed + 2), std::string::npos) << "one separator for two printed pages";
  std::string first = r.out.substr(0, feed), second = r.out.substr(feed + 3);
  EXPECT_NE(first.find("End of the home page"), std::string::npos) << first;
  EXPECT_NE(second.find("Back to the home page"), std::string::npos) << second;

  auto errors = lines(r.err);
  ASSERT_EQ(errors.size(), 3u) << r.err;
  EXPECT_EQ(errors[0].rfind("vantle: " + refused.url() + ": connection refused", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1],
            "vantle: http://127.0.0.1:1/: port 1 is restricted by the browser (NS_ERROR_PORT_ACCESS_NOT_ALLOWED)");
  EXPECT_EQ(errors[2], "vantle: " + site_->url("missing-page.html") + ": HTTP status 404 File not found");
}

TEST_F(DumpTest, APageThatNeverComesTimesOut) {
  writeConfig("[http-server]\ntimeout = 2\n");
  ClosedPort silent;
  silent.listen();
  auto start = std::chrono::steady_clock::now();
  Outcome r = runVantle({"--dump", silent.url()}, home_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vantle: " + silent.url() + ": no page within 2 s (http-server.timeout)\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(DumpTest, BadUseExitsTwoBeforeAnyBrowser) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--dump=pdf", "https://example.org/"}, "invalid argument \"pdf\" for \"--dump\" flag"},
      {{"--dump", "--columns", "0x", "https://example.org/"}, "not an integer"},
      {{"--dump"}, "vantle: --dump needs at least one URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome r = runVantle(c.args, home_.path(), std::chrono::seconds(20));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vantle::e2e
