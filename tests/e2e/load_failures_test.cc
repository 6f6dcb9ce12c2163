// The HTTP text service with the real Firefox on pages that cannot load: a
// refused connection, a host that does not exist, a certificate nobody
// vouches for and a port the browser bans are each answered as soon as the
// browser knows, long before the time-out, with the address and the reason;
// a page that never answers still gets the time-out text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/support/closed_port.h"
#include "e2e/support/http_get.h"
#include "e2e/support/vantle_session.h"

namespace vantle::e2e {
namespace {

constexpr int kServicePort = 4333;
// Far beyond what any failure may take, so a reply that only came with the
// time-out cannot pass for a quick one.
constexpr int kTimeoutSeconds = 20;

// An HTTPS server on loopback with a self-signed certificate made for it.
class SelfSignedServer {
 public:
  explicit SelfSignedServer(const std::filesystem::path& dir) {
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout " + key +
                       " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    ClosedPort probe;
    port_ = probe.port();
    pid_ = fork();
    if (pid_ == 0) {
      std::string script =
          "import http.server, ssl, sys\n"
          "s = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), http.server.SimpleHTTPRequestHandler)\n"
          "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[2], sys.argv[3])\n"
          "s.socket = c.wrap_socket(s.socket, server_side=True); s.serve_forever()\n";
      execlp("python3", "python3", "-c", script.c_str(), std::to_string(port_).c_str(), cert.c_str(), key.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~SelfSignedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class LoadFailuresTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    config_ = new TempDir();
    std::filesystem::create_directories(config_->path() / "vantle");
    std::ofstream(config_->path() / "vantle" / "config.toml")
        << "[http-server]\ntimeout = " << kTimeoutSeconds << "\n" << kAllowLoopbackTargets;
    site_ = new FixtureSite();
    tls_ = new SelfSignedServer(config_->path());
    vantle_ = new VantleSession({"--http-server-mode"},
                                {.extraEnv = {"XDG_CONFIG_HOME=" + config_->path().string()}});
    ready_ = waitForRenderedPage(kServicePort, "/" + site_->url("index.html"), "End of the home page");
  }
  static void TearDownTestSuite() {
    std::string home = config_->path().string();
    delete vantle_;
    for (pid_t p : firefoxProcessesMentioning(home)) kill(p, SIGKILL);
    delete tls_;
    delete site_;
    delete config_;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the service never rendered the fixture page";
  }

  static HttpReply get(const std::string& target, const std::string& mode,
                       std::chrono::seconds limit = std::chrono::seconds(kTimeoutSeconds / 2)) {
    return httpGet(kServicePort, target, {{"X-Vantle-Raw-Mode", mode}}, limit);
  }

  static TempDir* config_;
  static FixtureSite* site_;
  static SelfSignedServer* tls_;
  static VantleSession* vantle_;
  static bool ready_;
};

TempDir* LoadFailuresTest::config_ = nullptr;
FixtureSite* LoadFailuresTest::site_ = nullptr;
SelfSignedServer* LoadFailuresTest::tls_ = nullptr;
VantleSession* LoadFailuresTest::vantle_ = nullptr;
bool LoadFailuresTest::ready_ = true;

TEST_F(LoadFailuresTest, APageThatCannotLoadIsAnsweredAtOnceWithTheAddressAndTheReason) {
  ClosedPort refused;
  const std::string refusedURL = refused.url();
  struct Case {
    std::string address;
    std::string mode;
    std::string text;  // what the reply says after "Vantle could not load <address>: "
  };
  std::vector<Case> cases = {
      {refusedURL, "PLAIN", "connection refused (NS_ERROR_CONNECTION_REFUSED)."},
      {"http://no-such-host.invalid/", "PLAIN", "host not found (NS_ERROR_UNKNOWN_HOST)."},
      {"http://127.0.0.1:1/", "PLAIN", "port 1 is restricted by the browser (NS_ERROR_PORT_ACCESS_NOT_ALLOWED)."},
      {refusedURL, "HTML", "connection refused (NS_ERROR_CONNECTION_REFUSED)."},
  };
  if (tls_->running()) cases.push_back({tls_->url(), "PLAIN", "TLS error ("});
  for (int round = 0; round < 2; ++round) {  // the second time on tabs that served a failure
    for (const Case& c : cases) {
      SCOPED_TRACE(c.mode + " " + c.address);
      auto r = get("/" + c.address, c.mode);
      ASSERT_EQ(r.status, 502) << r.error << "\n" << r.body.substr(0, 400);
      EXPECT_EQ(r.headers["cache-control"], "no-store");
      const std::string said = "Vantle could not load " + c.address + ": " + c.text;
      EXPECT_NE(r.body.find(said), std::string::npos) << r.body.substr(0, 400);
      if (c.mode == "HTML") {
        EXPECT_EQ(r.body.rfind("<html><head><title>", 0), 0u) << r.body;
        EXPECT_NE(r.headers["content-type"].find("text/html"), std::string::npos) << r.headers["content-type"];
      } else {
        EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
      }
    }
  }
  // The tabs that served failures render pages as before.
  auto page = get("/" + site_->url("page2.html"), "PLAIN");
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_NE(page.body.find("Back to the home page"), std::string::npos) << page.body.substr(0, 400);
}

TEST_F(LoadFailuresTest, APageThatNeverAnswersStillRunsIntoTheTimeOut) {
  ClosedPort silent;
  silent.listen();
  auto r = get("/" + silent.url(), "PLAIN",
               std::chrono::seconds(kTimeoutSeconds + 20));
  EXPECT_EQ(r.status, 504) << r.error;
  EXPECT_EQ(r.body, "Vantle rendering aborted after " + std::to_string(kTimeoutSeconds) + "s timeout.");
}

}  // namespace
}  // namespace vantle::e2e
