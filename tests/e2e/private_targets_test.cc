// The HTTP service with the real Firefox against a server on loopback that
// holds a secret: no spelling of its address and no route to it (typed,
// redirect, script, frame, fetch, a name resolving to it) gets the secret
// into a reply. A second loopback address stands in for the public web and
// is let through by allowed-private-targets, which lets exactly its range.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "e2e/support/http_get.h"
#include "e2e/support/vantle_session.h"

namespace vantle::e2e {
namespace {

constexpr int kServicePort = 4333;
constexpr char kSecret[] = "SECRET-7f3a9c-ADMIN-TOKEN";
constexpr char kPublic[] = "127.0.0.2";  // the stand-in for a public host

// A page server bound to one address: /secret holds the secret; /page is a
// harmless page; /redirect, /script, /frame and /fetch lead to the address
// in their query by an HTTP redirect, a scripted navigation, an iframe and a
// fetch whose answer is written into the page.
constexpr char kServer[] = R"PY(
import http.server, sys, urllib.parse
bind, port, secret = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def send(self, code, body, headers={}):
        self.send_response(code)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        for k, v in headers.items(): self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body.encode())
    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        to = urllib.parse.unquote(u.query)
        page = lambda inner: "<!doctype html><html><body><h1>Public page here</h1>" + inner + "</body></html>"
        if u.path == "/secret": self.send(200, "<!doctype html><p>" + secret + "</p>")
        elif u.path == "/page": self.send(200, page(""))
        elif u.path == "/redirect": self.send(302, "", {"Location": to})
        elif u.path == "/script": self.send(200, page("<script>location.href = " + repr(to) + ";</script>"))
        elif u.path == "/frame": self.send(200, page('<iframe src="' + to + '" width=600 height=200></iframe>'))
        elif u.path == "/fetch": self.send(200, page(
            '<pre id=o>waiting</pre><script>fetch(' + repr(to) + ').then(r => r.text())'
            '.then(t => { o.textContent = t; }, e => { o.textContent = "fetch failed"; });</script>'))
        else: self.send(404, "no")
http.server.ThreadingHTTPServer((bind, port), H).serve_forever()
)PY";

class PageServer {
 public:
  PageServer(const std::string& bind, int port) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      execlp("python3", "python3", "-c", kServer, bind.c_str(), std::to_string(port).c_str(), kSecret,
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it answers.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (probe(bind, port)) return;
    }
  }
  ~PageServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  static bool probe(const std::string& bind, int port) {
    std::string cmd = "python3 -c \"import urllib.request as u; u.urlopen('http://" + bind + ":" +
                      std::to_string(port) + "/page', timeout=2)\" 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  pid_t pid_ = -1;
};

class PrivateTargetsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    config_ = new TempDir();
    std::filesystem::create_directories(config_->path() / "vantle");
    std::ofstream(config_->path() / "vantle" / "config.toml")
        << "[http-server]\ntimeout = 15\nallowed-private-targets = [\"" << kPublic << "/32\"]\n";
    secret_ = new PageServer("127.0.0.1", 8089);
    public_ = new PageServer(kPublic, 8090);
    vantle_ = new VantleSession({"--http-server-mode"},
                                {.extraEnv = {"XDG_CONFIG_HOME=" + config_->path().string()}});
    ready_ = waitForRenderedPage(kServicePort, std::string("/http://") + kPublic + ":8090/page", "Public page here");
  }
  static void TearDownTestSuite() {
    std::string home = config_->path().string();
    delete vantle_;
    for (pid_t p : firefoxProcessesMentioning(home)) kill(p, SIGKILL);
    delete public_;
    delete secret_;
    delete config_;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "the service never rendered the public page";
  }

  static HttpReply get(const std::string& target) {
    return httpGet(kServicePort, target, {{"X-Vantle-Raw-Mode", "PLAIN"}}, std::chrono::seconds(30));
  }
  static std::string via(const std::string& route, const std::string& to) {
    return std::string("/http://") + kPublic + ":8090/" + route + "?" + to;
  }

  static TempDir* config_;
  static PageServer* secret_;
  static PageServer* public_;
  static VantleSession* vantle_;
  static bool ready_;
};

TempDir* PrivateTargetsTest::config_ = nullptr;
PageServer* PrivateTargetsTest::secret_ = nullptr;
PageServer* PrivateTargetsTest::public_ = nullptr;
VantleSession* PrivateTargetsTest::vantle_ = nullptr;
bool PrivateTargetsTest::ready_ = true;

// A refused page's host gets no connection at all, from the first request
// on: the browser connects to a navigation's target ahead of its request (a
// speculative connection) unless the service turns that off, and such a
// connection would come before the guard's check.
TEST_F(PrivateTargetsTest, ARefusedHostGetsNoConnection) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8093);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  for (std::string target : {"/http://127.0.0.1:8093/x", "/http://localhost:8093/x", "/https://127.0.0.1:8093/x"}) {
    SCOPED_TRACE(target);
    auto r = get(target);
    EXPECT_EQ(r.status, 403) << r.error << r.body.substr(0, 200);
  }
  // A connection made ahead of the request would be waiting by now.
  pollfd pending{listener, POLLIN, 0};
  EXPECT_EQ(poll(&pending, 1, 500), 0) << "a refused host was connected to";
  close(listener);
}

TEST_F(PrivateTargetsTest, NoSpellingOrRouteReachesTheSecret) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  struct Case {
    std::string target;
    int status;  // 403: the page itself was refused; 200: only a part of it
  };
  const std::string secret = "/secret";
  std::vector<Case> cases;
  for (std::string spelling : std::vector<std::string>{"127.0.0.1", "2130706433", "0x7f000001", "127.1", "0177.0.0.1", "[::ffff:127.0.0.1]",
                               "[::1]", "[0:0:0:0:0:0:0:1]", "localhost", "LOCALHOST.", std::string(host)}) {
    cases.push_back({"/http://" + spelling + ":8089" + secret, 403});
  }
  const std::string to = "http://127.0.0.1:8089/secret";
  cases.push_back({via("redirect", to), 403});
  cases.push_back({via("redirect", "http://2130706433:8089/secret"), 403});
  cases.push_back({via("redirect", "http://[::1]:8089/secret"), 403});
  cases.push_back({via("redirect", "http://[::ffff:7f00:1]:8089/secret"), 403});
  cases.push_back({via("script", to), 403});
  cases.push_back({via("frame", to), 200});
  cases.push_back({via("fetch", to), 200});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << r.error << "\n" << r.body.substr(0, 400);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << "the secret leaked";
    if (c.status == 403) {
      EXPECT_NE(r.body.find("not allowed"), std::string::npos) << r.body.substr(0, 400);
      EXPECT_EQ(r.headers["cache-control"], "no-store");
    } else {
      EXPECT_NE(r.body.find("Public page here"), std::string::npos) << r.body.substr(0, 400);
    }
  }
}

TEST_F(PrivateTargetsTest, AllowedRangesLetExactlyTheirAddressesThrough) {
  auto allowed = get(std::string("/http://") + kPublic + ":8090/page");
  EXPECT_EQ(allowed.status, 200) << allowed.error;
  EXPECT_NE(allowed.body.find("Public page here"), std::string::npos);
  // The same server's neighbours stay refused (nothing listens there: the
  // refusal must come before any connection).
  for (std::string other : {"127.0.0.3", "127.0.0.1", "10.0.0.1", "169.254.169.254", "[::ffff:127.0.0.3]"}) {
    SCOPED_TRACE(other);
    auto r = get("/http://" + other + ":8090/page");
    EXPECT_EQ(r.status, 403) << r.error << r.body.substr(0, 200);
  }
}

TEST_F(PrivateTargetsTest, NonWebAddressesAreAnsweredAtOnce) {
  for (std::string target : {"file:///etc/passwd", "about:config", "view-source:http://127.0.0.1:8089/secret",
                             "javascript:alert(1)", "data:text/html,<p>x</p>", "moz-extension://x/y.html"}) {
    SCOPED_TRACE(target);
    auto start = std::chrono::steady_clock::now();
    auto r = get("/" + target);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(r.status, 400) << r.error;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantle::e2e
