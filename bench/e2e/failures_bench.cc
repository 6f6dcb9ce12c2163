// How long the HTTP service with the real Firefox takes to answer for pages
// that cannot load: a refused connection, a host that does not exist, a port
// the browser bans, each against a working page. With --before, an earlier
// build's program is measured in the same run, the two services taking turns.
//
//   bench_e2e_failures [--runs N] [--requests N] [--before OLD_VANTLE]
//
// A service whose answers take the whole `http-server.timeout` (30 s by
// default) costs that per request: the older build gets one request per
// address and run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/closed_port.h"
#include "e2e/support/http_get.h"
#include "e2e/support/vantle_session.h"
#include "measure.h"

namespace {

using namespace std::chrono_literals;
using vantle::bench::Clock;
using vantle::bench::fixed;
using vantle::bench::msSince;
using vantle::bench::summarize;
using vantle::bench::tableRow;
using vantle::e2e::ClosedPort;
using vantle::e2e::FixtureSite;
using vantle::e2e::httpGet;
using vantle::e2e::TempDir;
using vantle::e2e::VantleSession;

struct Options {
  int runs = 3;
  int requests = 5;
  std::string before;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs") {
      o.runs = vantle::bench::countArgument(argc, argv, i);
    } else if (arg == "--requests") {
      o.requests = vantle::bench::countArgument(argc, argv, i);
    } else if (arg == "--before" && i + 1 < argc) {
      o.before = argv[++i];
    } else {
      std::cerr << "usage: bench_e2e_failures [--runs N] [--requests N] [--before OLD_VANTLE]\n";
      std::exit(2);
    }
  }
  return o;
}

struct Address {
  std::string name;
  std::string url;
};

// Milliseconds to the answer of each address, by program and address.
using Samples = std::map<std::string, std::map<std::string, std::vector<double>>>;

bool measureProgram(const std::string& label, const std::string& binary, const std::vector<Address>& addresses,
                    const FixtureSite& site, int requests, Samples& samples, std::map<std::string, std::string>& said) {
  TempDir config;
  std::filesystem::create_directories(config.path() / "vantle");
  std::ofstream(config.path() / "vantle" / "config.toml") << "[http-server]\n" << vantle::e2e::kAllowLoopbackTargets;
  vantle::e2e::SessionOptions session;
  session.binary = binary;
  session.extraEnv.push_back("XDG_CONFIG_HOME=" + config.path().string());
  VantleSession vantle({"--http-server-mode"}, session);
  auto get = [](const std::string& url) {
    return httpGet(4333, "/" + url, {{"X-Vantle-Raw-Mode", "PLAIN"}}, 60s);
  };
  auto deadline = Clock::now() + 120s;
  bool ready = false;
  while (!ready && Clock::now() < deadline) {
    ready = get(site.url("index.html")).status == 200;
    if (!ready) std::this_thread::sleep_for(500ms);
  }
  if (!ready) {
    std::cerr << label << ": the service never rendered a page\n";
    return false;
  }
  for (const Address& a : addresses) {
    for (int i = 0; i < requests; ++i) {
      auto start = Clock::now();
      auto reply = get(a.url);
      samples[label][a.name].push_back(msSince(start));
      said[label + a.name] = std::to_string(reply.status) + " " + reply.body.substr(0, reply.body.find('\n'));
    }
  }
  vantle.send("\x03");
  vantle.waitExit(20s);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parseOptions(argc, argv);
  std::cout << "# HTTP service on pages that cannot load\n\nMachine: " << vantle::bench::machineLine() << "\n\n";
  FixtureSite site;
  ClosedPort refused;
  const std::vector<Address> addresses = {
      {"refused connection", refused.url()},
      {"unknown host", "http://no-such-host.invalid/"},
      {"banned port", "http://127.0.0.1:1/"},
      {"working page", site.url("page2.html")},
  };
  Samples samples;
  std::map<std::string, std::string> said;
  std::vector<std::pair<std::string, std::string>> programs;
  if (!options.before.empty()) programs.emplace_back("before", options.before);
  programs.emplace_back("this build", "");
  for (int run = 0; run < options.runs; ++run) {
    for (const auto& [label, binary] : programs) {
      int requests = label == "before" ? 1 : options.requests;
      if (!measureProgram(label, binary, addresses, site, requests, samples, said)) return 1;
    }
  }
  std::cout << "Answer time (ms): median (min, max) over " << options.runs << " runs; `this build` "
            << options.requests << " requests per address and run, `before` 1.\n\n";
  const std::vector<int> w{20, 12, 28, 28, 60};
  std::cout << tableRow({"address", "program", "median ms", "min / max", "answer"}, w) << "\n"
            << tableRow({"---", "---", "---", "---", "---"}, w) << "\n";
  for (const Address& address : addresses) {
    for (const auto& [label, binary] : programs) {
      auto s = summarize(samples[label][address.name]);
      std::cout << tableRow({address.name, label, fixed(s.median, 0), fixed(s.min, 0) + " / " + fixed(s.max, 0),
                             said[label + address.name]},
                            w)
                << "\n";
    }
  }
  return 0;
}
