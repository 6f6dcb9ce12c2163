// The HTTP text service end to end, with the real Firefox:
//  - latency of one request per page, plain text and HTML;
//  - throughput with 1, 4 and 16 clients at once over the same pages;
//  - beside it: the same Firefox, bare, loading the page over Marionette
//    (navigate + document.body.innerText), and `w3m -dump` and `lynx -dump`.
//
// The pages are the fixture site plus a few generated ones, served on
// loopback. Binds the fixed ports 2828, 3334 and 4333: run it alone, or inside
// tools/isolated.sh (bench/e2e/run.sh does).
//
//   bench_e2e_http [--runs N] [--seconds S] [--settle S] [--service-only] [--load-page FILE]
//                  [--firefox-pref NAME=VALUE]... [--vantle PATH]
//
// --settle waits that long after the service's first rendered page before
// measuring (default 8 s): the service opens its pool of tabs one window at
// a time once it has started, and requests sent meanwhile would time that.
//
// --vantle runs another build's program (a copy of an earlier commit's), so
// two versions can be measured one after the other in the same conditions.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bare_firefox.h"
#include "e2e/support/http_get.h"
#include "e2e/support/vantle_session.h"
#include "measure.h"

namespace {

using namespace std::chrono_literals;
using vantle::bench::BareFirefox;
using vantle::bench::Clock;
using vantle::bench::describe;
using vantle::bench::fixed;
using vantle::bench::msSince;
using vantle::bench::Summary;
using vantle::bench::summarize;
using vantle::bench::tableRow;
using vantle::e2e::FixtureSite;
using vantle::e2e::httpGet;
using vantle::e2e::HttpReply;
using vantle::e2e::TempDir;
using vantle::e2e::VantleSession;

constexpr int kServicePort = 4333;
// http-server.render_delay's default: the page waits this long before its
// second capture, on purpose.
constexpr double kRenderDelayMs = 100;

struct Page {
  std::string file;
  std::string text;  // in every correct rendering of it, near its end
};

struct Options {
  int runs = 3;
  int seconds = 8;
  int settle = 8;  // seconds between the first rendered page and the figures
  bool serviceOnly = false;               // skip bare Firefox, w3m and lynx
  std::string loadPage = "gen-small.html";  // the page of the single-page load runs
  std::vector<std::string> firefoxPrefs;  // NAME=VALUE, into the service's config.toml
  std::string vantle;                     // the program to measure; default this build's
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&](int& into) { into = vantle::bench::countArgument(argc, argv, i); };
    if (arg == "--runs") {
      number(o.runs);
    } else if (arg == "--seconds") {
      number(o.seconds);
    } else if (arg == "--settle") {
      number(o.settle);
    } else if (arg == "--load-page" && i + 1 < argc) {
      o.loadPage = argv[++i];
    } else if (arg == "--vantle" && i + 1 < argc) {
      // The session starts the program from a home of its own.
      o.vantle = std::filesystem::absolute(argv[++i]).string();
    } else if (arg == "--service-only") {
      o.serviceOnly = true;
    } else if (arg == "--firefox-pref" && i + 1 < argc && std::strchr(argv[i + 1], '=')) {
      o.firefoxPrefs.emplace_back(argv[++i]);
    } else {
      std::cerr << "usage: bench_e2e_http [--runs N] [--seconds S] [--settle S] [--service-only] [--load-page FILE]\n"
                   "                      [--firefox-pref NAME=VALUE]... [--vantle PATH]\n";
      std::exit(2);
    }
  }
  return o;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string htmlPage(const std::string& title, const std::string& body) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body>" + body +
         "</body></html>\n";
}

// The fixture site copied beside generated pages of typical shapes: a tiny
// page, a long article, a big table and a page of links.
std::vector<Page> buildSite(const std::filesystem::path& dir) {
  std::filesystem::copy(VANTLE_FIXTURE_SITE, dir, std::filesystem::copy_options::recursive);
  std::vector<Page> pages{
      {"index.html", "End of the home page"},
      {"page2.html", "Back to the home page"},
      {"long.html", "Bottom of the long page"},
      {"layers.html", "Always seen"},
      {"iframe.html", "After the frame"},
  };

  writeFile(dir / "gen-small.html", htmlPage("Small", "<h1>Small generated page</h1><p>One short paragraph.</p>"));
  pages.push_back({"gen-small.html", "One short paragraph"});

  std::string article = "<h1>A generated article</h1>";
  const std::string sentence = "The quick brown fox jumps over the lazy dog while the terminal keeps up. ";
  for (int p = 1; p <= 40; ++p) {
    article += "<h2>Section " + std::to_string(p) + "</h2><p>";
    for (int s = 0; s < 7; ++s) article += sentence;
    article += "</p>";
  }
  article += "<p>End of the article.</p>";
  writeFile(dir / "gen-article.html", htmlPage("Article", article));
  pages.push_back({"gen-article.html", "End of the article"});

  std::string table = "<h1>A generated table</h1><table border=\"1\">";
  for (int r = 1; r <= 300; ++r) {
    table += "<tr><td>Row " + std::to_string(r) + "</td>";
    for (int c = 1; c <= 4; ++c) table += "<td>" + std::to_string(r * c) + "</td>";
    table += "</tr>";
  }
  table += "</table>";
  writeFile(dir / "gen-table.html", htmlPage("Table", table));
  pages.push_back({"gen-table.html", "Row 300"});

  std::string links = "<h1>Generated links</h1><ul>";
  for (int l = 1; l <= 400; ++l) {
    links += "<li><a href=\"gen-small.html?" + std::to_string(l) + "\">Link " + std::to_string(l) + "</a></li>";
  }
  links += "</ul>";
  writeFile(dir / "gen-links.html", htmlPage("Links", links));
  pages.push_back({"gen-links.html", "Link 400"});
  return pages;
}

// A TOML basic string.
std::string tomlString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Rendered {
  double wallMs = 0;
  double pageloadMs = 0;
  double parsingMs = 0;
  bool ok = false;
  std::string problem;
};

double headerNumber(const HttpReply& reply, const char* name) {
  auto it = reply.headers.find(name);
  if (it == reply.headers.end()) return 0;
  char* end = nullptr;
  double v = std::strtod(it->second.c_str(), &end);
  return end == it->second.c_str() ? 0 : v;
}

// Text from the plain rendering may be broken across lines where the page's
// own lines wrap; markers are short enough to stay whole.
Rendered render(const FixtureSite& site, const Page& page, const char* mode) {
  Rendered r;
  auto start = Clock::now();
  auto reply = httpGet(kServicePort, "/" + site.url(page.file), {{"X-Vantle-Raw-Mode", mode}}, 60s);
  r.wallMs = msSince(start);
  r.pageloadMs = headerNumber(reply, "x-vantle-duration-pageload");
  r.parsingMs = headerNumber(reply, "x-vantle-duration-parsing");
  if (reply.status != 200) {
    r.problem = "status " + std::to_string(reply.status) + " " + reply.error;
  } else if (std::string(mode) == "PLAIN" && reply.body.find(page.text) == std::string::npos) {
    r.problem = "no \"" + page.text + "\" in: " + reply.body.substr(0, 300);
  } else if (std::string(mode) == "HTML" && reply.body.find("<html") == std::string::npos) {
    r.problem = "no markup in: " + reply.body.substr(0, 300);
  } else {
    r.ok = true;
  }
  return r;
}

bool waitReady(const FixtureSite& site, const Page& page) {
  auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    if (render(site, page, "PLAIN").ok) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

struct PageFigures {
  Summary plain, html, pageload, parsing, bare, bareTab, w3m, lynx;
};

// Returns the number of failed replies.
int latencySection(const FixtureSite& site, const std::vector<Page>& pages, const Options& options,
                   std::vector<PageFigures>& figures) {
  int failed = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::vector<double> plain, html, pageload, parsing;
    render(site, pages[i], "PLAIN");  // warm: the server's file cache, Firefox's first paint of the page
    for (int run = 0; run < options.runs; ++run) {
      for (const char* mode : {"PLAIN", "HTML"}) {
        auto r = render(site, pages[i], mode);
        if (!r.ok) {
          ++failed;
          std::cerr << pages[i].file << " " << mode << ": " << r.problem << "\n";
          continue;
        }
        (std::string(mode) == "PLAIN" ? plain : html).push_back(r.wallMs);
        if (std::string(mode) == "PLAIN") {
          pageload.push_back(r.pageloadMs);
          parsing.push_back(r.parsingMs);
        }
      }
    }
    figures[i].plain = summarize(plain);
    figures[i].html = summarize(html);
    figures[i].pageload = summarize(pageload);
    figures[i].parsing = summarize(parsing);
  }
  return failed;
}

struct LoadResult {
  std::string pages;
  int clients = 0;
  double cpuSeconds = -1;  // the interfacer's, over the run
  double seconds = 0;
  int done = 0;
  int failed = 0;
  Summary latency;
};

// Each client asks for the pages in turn, starting at its own offset, until
// the time is up; requests already sent are waited for.
LoadResult throughput(const FixtureSite& site, const std::vector<Page>& pages, int clients, int seconds,
                      pid_t interfacer) {
  LoadResult result;
  result.clients = clients;
  auto cpu0 = vantle::bench::processCpuSeconds(interfacer);
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<int> failed{0};
  auto start = Clock::now();
  auto stopAt = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (std::size_t n = static_cast<std::size_t>(c); Clock::now() < stopAt; ++n) {
        const auto& page = pages[n % pages.size()];
        auto r = render(site, page, "PLAIN");
        if (!r.ok) {
          ++failed;
          std::lock_guard lock(mutex);
          std::cerr << clients << " clients, " << page.file << " after " << fixed(r.wallMs) << " ms: " << r.problem
                    << "\n";
          continue;
        }
        std::lock_guard lock(mutex);
        latencies.push_back(r.wallMs);
      }
    });
  }
  for (auto& t : threads) t.join();
  result.seconds = msSince(start) / 1000;
  auto cpu1 = vantle::bench::processCpuSeconds(interfacer);
  if (cpu0 && cpu1) result.cpuSeconds = *cpu1 - *cpu0;
  result.done = static_cast<int>(latencies.size());
  result.failed = failed.load();
  result.latency = summarize(latencies);
  return result;
}

void bareSection(const FixtureSite& site, const std::vector<Page>& pages, const Options& options,
                 std::vector<PageFigures>& figures) {
  BareFirefox firefox;
  if (!firefox.start(90s)) {
    std::cerr << "bare Firefox did not start: " << firefox.error() << "\n";
    return;
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::vector<double> sameTab, newTab;
    firefox.load(site.url(pages[i].file));  // warm, as for the service
    for (int run = 0; run < options.runs; ++run) {
      // A query makes each load a new address, as each request of the
      // service is; the file is the same.
      auto url = site.url(pages[i].file + "?run=" + std::to_string(run));
      for (bool inNewTab : {false, true}) {
        auto start = Clock::now();
        auto text = inNewTab ? firefox.loadInNewTab(url) : firefox.load(url);
        double ms = msSince(start);
        if (!text || text->find(pages[i].text) == std::string::npos) {
          std::cerr << "bare Firefox, " << pages[i].file << ": " << (text ? text->substr(0, 200) : firefox.error())
                    << "\n";
          continue;
        }
        (inNewTab ? newTab : sameTab).push_back(ms);
      }
    }
    figures[i].bare = summarize(sameTab);
    figures[i].bareTab = summarize(newTab);
  }
}

void textBrowserSection(const FixtureSite& site, const std::vector<Page>& pages, const Options& options,
                        std::vector<PageFigures>& figures) {
  for (std::size_t i = 0; i < pages.size(); ++i) {
    for (const char* tool : {"w3m", "lynx"}) {
      std::vector<double> samples;
      for (int run = 0; run < options.runs; ++run) {
        auto start = Clock::now();
        auto out = vantle::bench::runCapture({tool, "-dump", site.url(pages[i].file)}, 30s);
        double ms = msSince(start);
        if (!out || out->find(pages[i].text) == std::string::npos) {
          std::cerr << tool << ", " << pages[i].file << ": " << (out ? out->substr(0, 200) : "did not run") << "\n";
          continue;
        }
        samples.push_back(ms);
      }
      (std::string(tool) == "w3m" ? figures[i].w3m : figures[i].lynx) = summarize(samples);
    }
  }
}

std::string median(const Summary& s) { return s.count ? fixed(s.median) : "-"; }

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::cout << "# HTTP service with the real Firefox\n\nMachine: " << vantle::bench::machineLine()
            << "; samples per figure: " << options.runs << "; load runs: " << options.seconds << " s each\n\n";
  TempDir dir;
  auto pages = buildSite(dir.path() / "site");
  std::vector<Page> single;
  for (const auto& p : pages) {
    if (p.file == options.loadPage) single.push_back(p);
  }
  if (single.empty()) {
    std::cerr << "no page " << options.loadPage << "\n";
    return 2;
  }
  FixtureSite site(dir.path() / "site");
  std::vector<PageFigures> figures(pages.size());
  std::vector<LoadResult> loads;
  int latencyFailures = 0;
  {
    // Extra Firefox preferences go in a configuration of our own.
    TempDir configBase;
    vantle::e2e::SessionOptions session;
    session.binary = options.vantle;
    if (!options.vantle.empty()) std::cout << "Program: `" << options.vantle << "`\n\n";
    if (!options.firefoxPrefs.empty()) {
      std::filesystem::create_directories(configBase.path() / "vantle");
      std::string list;
      for (const auto& pref : options.firefoxPrefs) {
        list += (list.empty() ? "" : ", ") + tomlString(pref);
        std::cout << "Firefox preference: `" << pref << "`\n";
      }
      writeFile(configBase.path() / "vantle" / "config.toml", "[firefox]\npreferences = [" + list + "]\n[http-server]\n" +
                                                                  vantle::e2e::kAllowLoopbackTargets);
      session.extraEnv.push_back("XDG_CONFIG_HOME=" + configBase.path().string());
      std::cout << "\n";
    }
    VantleSession vantle({"--http-server-mode"}, session);
    if (!waitReady(site, pages[0])) {
      std::cout << "The service never answered with a rendered page; no figures.\n" << vantle.dump() << "\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(options.settle));
    latencyFailures = latencySection(site, pages, options, figures);
    // All pages in turn, then one page alone: the mix is ruled by its
    // slowest page, a small page alone shows what the service itself adds.
    for (const auto* set : {&pages, &single}) {
      for (int clients : {1, 4, 16}) {
        loads.push_back(throughput(site, *set, clients, options.seconds, vantle.pid()));
        loads.back().pages = set->size() == 1 ? set->front().file : "all pages";
      }
    }
    vantle.send("\x03");  // SIGINT through the terminal: the service quits
    vantle.waitExit(20s);
  }
  if (!options.serviceOnly) {
    bareSection(site, pages, options, figures);
    textBrowserSection(site, pages, options, figures);
  }

  std::cout << "## Latency of one request (ms, medians)\n\n"
            << "`bare FF` navigates one tab; `bare FF tab` opens a tab, navigates it and closes it. `added` is the "
               "plain-text request minus `bare FF` minus the "
            << fixed(kRenderDelayMs, 0)
            << " ms render delay. `vs aim` is the plain-text request over 1.5 x `bare FF` + the render delay "
               "(at most 1 meets the aim); `vs bare+delay` is it over `bare FF` + the render delay.\n\n";
  const std::vector<int> w{16, 8, 8, 9, 8, 8, 12, 8, 7, 12, 7, 7};
  std::cout << tableRow({"page", "PLAIN", "HTML", "pageload", "parsing", "bare FF", "bare FF tab", "added", "vs aim",
                         "vs bare+delay", "w3m", "lynx"},
                        w)
            << "\n"
            << tableRow({"---", "---", "---", "---", "---", "---", "---", "---", "---", "---", "---", "---"}, w)
            << "\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& f = figures[i];
    bool both = f.plain.count && f.bare.count;
    std::string added = both ? fixed(f.plain.median - f.bare.median - kRenderDelayMs) : "-";
    std::string aim = both ? fixed(f.plain.median / (1.5 * f.bare.median + kRenderDelayMs), 2) : "-";
    std::string plus = both ? fixed(f.plain.median / (f.bare.median + kRenderDelayMs), 2) : "-";
    std::cout << tableRow({pages[i].file, median(f.plain), median(f.html), median(f.pageload), median(f.parsing),
                           median(f.bare), median(f.bareTab), added, aim, plus, median(f.w3m), median(f.lynx)},
                          w)
              << "\n";
  }
  std::cout << "\nFailed replies in these runs, one request at a time: " << latencyFailures
            << " (named on standard error).\n";
  std::cout << "\n`pageload` and `parsing` are the service's own X-Vantle-Duration-Pageload and "
               "X-Vantle-Duration-Parsing headers of the plain-text replies.\n\n";

  std::cout << "## Throughput, plain text\n\n";
  const std::vector<int> lw{14, 7, 8, 6, 7, 10, 9, 9, 12};
  std::cout << tableRow({"pages", "clients", "requests", "failed", "seconds", "per second", "median ms", "p90 ms",
                         "CPU ms/req"},
                        lw)
            << "\n"
            << tableRow({"---", "---", "---", "---", "---", "---", "---", "---", "---"}, lw) << "\n";
  for (const auto& l : loads) {
    std::string cpu = l.cpuSeconds >= 0 && l.done ? fixed(l.cpuSeconds * 1000 / l.done, 2) : "-";
    std::cout << tableRow({l.pages, std::to_string(l.clients), std::to_string(l.done), std::to_string(l.failed),
                           fixed(l.seconds), fixed(l.done / l.seconds, 2), median(l.latency),
                           l.latency.count ? fixed(l.latency.p90) : "-", cpu},
                          lw)
              << "\n";
  }
  // The tail under concurrency against one client alone, per page set.
  for (std::size_t one = 0; one + 1 < loads.size(); ++one) {
    if (loads[one].clients != 1 || loads[one + 1].clients != 4) continue;
    const auto& a = loads[one].latency;
    const auto& b = loads[one + 1].latency;
    if (a.count && b.count) {
      std::cout << "\n"
                << loads[one].pages << ": p90 with 4 clients / median with 1 client = " << fixed(b.p90 / a.median, 2)
                << " (aim: at most 2)";
    }
  }
  std::cout << "\n";
  std::cout << "\nA request has failed when it was not answered with status 200, or its plain text lacks the "
               "words near the end of its page (a reply cut short). `CPU ms/req` is the interfacer's own "
               "utime+stime per answered request (Firefox not counted).\n";
  if (auto load = vantle::bench::loadAverage()) std::cout << "\nLoad average at the end: " << fixed(*load) << "\n";
  std::cout << "\n";
  return 0;
}
