// Terminal mode end to end, with the real Firefox:
//  - start-up: from starting `vantle URL` in a pty to the page's text on the
//    screen, beside a bare headless Firefox on a fresh profile from launch to
//    Marionette's navigate done and document.body.innerText read;
//  - idle CPU of the interfacer and of Firefox while a static page is shown
//    (the frame loop still runs every 250 ms);
//  - the same while a page changes (a script rewriting a text every second,
//    a CSS animation), and how late each new text shows on the screen.
//
// Binds the fixed ports 2828 and 3334: run it alone, or inside
// tools/isolated.sh (bench/e2e/run.sh does).
//
//   bench_e2e_terminal [--runs N] [--idle-seconds S] [--page FILE] [--width W --height H] [--idle-only]
//                      [--startup-only] [--before VANTLE]
//
// Start-up is measured with a fresh profile for every start, and with a
// profile kept from a first, uncounted start. With --before, another vantle
// (one built at an earlier commit) is started in the same alternation, so
// a change is measured against the same moments of the machine.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bare_firefox.h"
#include "e2e/support/vantle_session.h"
#include "measure.h"

namespace {

using namespace std::chrono_literals;
using vantle::bench::BareFirefox;
using vantle::bench::Clock;
using vantle::bench::describe;
using vantle::bench::fixed;
using vantle::bench::msSince;
using vantle::bench::summarize;
using vantle::e2e::FixtureSite;
using vantle::e2e::TempDir;
using vantle::e2e::VantleSession;

// vantle.websocket-port's default; the measurements run in their own
// network namespace, so only our connection is on it.
constexpr int kWebSocketPort = 3334;

struct Page {
  const char* file;
  const char* text;  // seen on the screen and in innerText once loaded
};

const Page kPages[] = {
    {"index.html", "Welcome to the fixture site"},
    {"long.html", "Top of the long page"},
};

struct Options {
  int runs = 3;
  int idleSeconds = 20;
  std::string page;  // only this page's start-up, when set
  int width = 100, height = 30;  // of the terminal for the idle figures
  bool idleOnly = false;
  bool startupOnly = false;
  std::filesystem::path before;  // another vantle to measure beside this one
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&](int& into) { into = vantle::bench::countArgument(argc, argv, i); };
    if (arg == "--runs") {
      number(o.runs);
    } else if (arg == "--idle-seconds") {
      number(o.idleSeconds);
    } else if (arg == "--page" && i + 1 < argc) {
      o.page = argv[++i];
    } else if (arg == "--width") {
      number(o.width);
    } else if (arg == "--height") {
      number(o.height);
    } else if (arg == "--idle-only") {
      o.idleOnly = true;
    } else if (arg == "--startup-only") {
      o.startupOnly = true;
    } else if (arg == "--before" && i + 1 < argc) {
      o.before = std::filesystem::absolute(argv[++i]);
    } else {
      std::cerr << "usage: bench_e2e_terminal [--runs N] [--idle-seconds S] [--page FILE] [--width W --height H] "
                   "[--idle-only] [--startup-only] [--before VANTLE]\n";
      std::exit(2);
    }
  }
  return o;
}

// Milliseconds from fork to the text on the screen, or a negative value.
// With `kept`, Vantle's own profile (beside its configuration) lives there
// from one start to the next. `binary` empty: this build's vantle.
double vantleStartup(const std::string& url, const std::string& text, const std::filesystem::path& kept = {},
                     const std::filesystem::path& binary = {}) {
  vantle::e2e::SessionOptions session;
  if (!kept.empty()) session.extraEnv.push_back("XDG_CONFIG_HOME=" + kept.string());
  session.binary = binary;
  auto start = Clock::now();
  VantleSession vantle({url}, session);
  // Looked at often, so the figure is late by at most a few milliseconds.
  bool seen = vantle.waitForText(text, 90s, 5ms);
  double ms = msSince(start);
  if (!seen) {
    std::cerr << "vantle never showed \"" << text << "\":\n" << vantle.dump() << "\n";
    return -1;
  }
  vantle.send("\x11");  // Ctrl+Q
  vantle.waitExit(20s);
  return ms;
}

double bareStartup(const std::string& url, const std::string& text, const std::filesystem::path& kept = {}) {
  auto start = Clock::now();
  BareFirefox firefox(kept);
  if (!firefox.start(90s)) {
    std::cerr << "bare Firefox did not start: " << firefox.error() << "\n";
    return -1;
  }
  auto body = firefox.load(url, 60s);
  double ms = msSince(start);
  if (!body || body->find(text) == std::string::npos) {
    std::cerr << "bare Firefox did not load " << url << ": " << (body ? *body : firefox.error()) << "\n";
    return -1;
  }
  return ms;
}

void startupSection(const FixtureSite& site, const Options& options) {
  std::cout << "## Start-up to the page's text\n\n";
  const bool compare = !options.before.empty();
  if (compare) std::cout << "\"before\": " << options.before.string() << "\n\n";
  // Warm the disk cache so neither side pays for the first read of Firefox.
  bareStartup(site.url(kPages[0].file), kPages[0].text);
  std::vector<std::string> head{"page", "vantle URL, to text on screen"};
  if (compare) head.push_back("before, to text on screen");
  head.insert(head.end(), {"bare Firefox, to innerText", "vantle minus bare (medians)"});
  if (compare) head.push_back("before minus bare (medians)");
  std::vector<int> widths(head.size(), 44);
  widths.front() = 12;
  std::cout << vantle::bench::tableRow(head, widths) << "\n"
            << vantle::bench::tableRow(std::vector<std::string>(head.size(), "---"), widths) << "\n";
  for (bool keep : {false, true}) {
    for (const auto& page : kPages) {
      if (!options.page.empty() && options.page != page.file) continue;
      // A kept profile is made by a first start that is not counted.
      TempDir ourProfile, beforeProfile, bareProfile;
      auto keptIn = [&](const TempDir& dir) { return keep ? dir.path() : std::filesystem::path(); };
      if (keep) {
        vantleStartup(site.url(page.file), page.text, keptIn(ourProfile));
        if (compare) vantleStartup(site.url(page.file), page.text, keptIn(beforeProfile), options.before);
        bareStartup(site.url(page.file), page.text, keptIn(bareProfile));
      }
      std::vector<double> ours, before, bare;
      for (int run = 0; run < options.runs; ++run) {
        // Alternate, so a slow spell of the machine hits every side.
        if (double ms = vantleStartup(site.url(page.file), page.text, keptIn(ourProfile)); ms >= 0) ours.push_back(ms);
        if (compare) {
          double ms = vantleStartup(site.url(page.file), page.text, keptIn(beforeProfile), options.before);
          if (ms >= 0) before.push_back(ms);
        }
        if (double ms = bareStartup(site.url(page.file), page.text, keptIn(bareProfile)); ms >= 0) bare.push_back(ms);
      }
      auto a = summarize(ours), o = summarize(before), b = summarize(bare);
      auto minus = [&](const vantle::bench::Summary& x) {
        return x.count && b.count ? fixed(x.median - b.median) + " ms" : std::string("-");
      };
      std::vector<std::string> row{std::string(page.file) + (keep ? ", kept profile" : ", fresh profile"),
                                   describe(a)};
      if (compare) row.push_back(describe(o));
      row.insert(row.end(), {describe(b), minus(a)});
      if (compare) row.push_back(minus(o));
      std::cout << vantle::bench::tableRow(row, widths) << "\n";
    }
  }
  std::cout << "\nThe screen is checked every 5 ms, so the first columns are late by up to 5 ms.\n\n";
}

// The figures of one page left alone: `file` shown in a terminal of the
// options' size, `text` seen once it is there. With `ticks`, the page
// rewrites "Tick at <ms>" every second and the screen is watched for each
// new one.
void idleSection(const FixtureSite& site, const Options& options, const char* title, const char* file,
                 const char* text, bool ticks = false) {
  std::cout << "## " << title << " (" << file << ", " << options.width << "x" << options.height << ")\n\n";
  VantleSession vantle({site.url(file)}, {.width = options.width, .height = options.height});
  if (!vantle.waitForText(text, 90s)) {
    std::cout << "vantle never showed the page; no figure.\n\n";
    return;
  }
  // Let the second pair of big frames and the first small frames land.
  std::this_thread::sleep_for(5s);
  pid_t pid = vantle.pid();
  auto firefoxTotal = [&] {
    double total = 0;
    for (pid_t p : vantle::e2e::firefoxProcessesMentioning(vantle.home().string())) {
      if (auto s = vantle::bench::processCpuSeconds(p)) total += *s;
    }
    return total;
  };
  auto cpu0 = vantle::bench::processCpuSeconds(pid);
  auto run0 = vantle::bench::processRunSeconds(pid);
  auto written0 = vantle::bench::processWrittenBytes(pid);
  auto received0 = vantle::bench::tcpBytesReceived(kWebSocketPort);
  auto wakeups0 = vantle::bench::processWakeups(pid);
  double ff0 = firefoxTotal();
  auto start = Clock::now();
  std::vector<double> lateness;  // ms from a tick's writing to its showing
  if (ticks) {
    // Polled every 10 ms: a figure may be up to that much late.
    std::string last;
    while (msSince(start) < options.idleSeconds * 1000.0) {
      if (auto at = vantle.find("Tick at ")) {
        std::string row = vantle.row(at->second);
        auto digits = row.substr(row.find("Tick at ") + 8, 13);
        if (digits.size() == 13 && digits != last && digits.find_first_not_of("0123456789") == std::string::npos) {
          if (!last.empty()) {
            const double now = std::chrono::duration<double, std::milli>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
            lateness.push_back(now - std::stod(digits));
          }
          last = digits;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
  }
  double wall = msSince(start) / 1000;
  auto cpu1 = vantle::bench::processCpuSeconds(pid);
  auto run1 = vantle::bench::processRunSeconds(pid);
  auto written1 = vantle::bench::processWrittenBytes(pid);
  auto received1 = vantle::bench::tcpBytesReceived(kWebSocketPort);
  auto wakeups1 = vantle::bench::processWakeups(pid);
  double ff1 = firefoxTotal();
  bool stillShown = vantle.find(text).has_value();
  vantle.send("\x11");
  vantle.waitExit(20s);
  if (!cpu0 || !cpu1) {
    std::cout << "the interfacer ended during the measurement; no figure.\n\n";
    return;
  }
  double share = (*cpu1 - *cpu0) / wall * 100;
  std::cout << "- interfacer utime+stime over " << fixed(wall) << " s: " << fixed((*cpu1 - *cpu0) * 1000, 0)
            << " ms, " << fixed(share, 2) << "% of one core (aim: well under 2%)\n";
  if (run0 && run1) {
    std::cout << "- the same from the scheduler's nanosecond clock: " << fixed((*run1 - *run0) / wall * 100, 3)
              << "% of one core\n";
  }
  // Frames keep coming while the page is idle; without them the figure
  // above would measure a program that does nothing.
  if (received0 && received1) {
    std::cout << "- bytes the interfacer received from the extension's WebSocket: "
              << fixed(static_cast<double>(*received1 - *received0) / wall, 0) << " per second\n";
  }
  if (wakeups0 && wakeups1) {
    std::cout << "- the interfacer's wake-ups (all threads): "
              << fixed(static_cast<double>(*wakeups1 - *wakeups0) / wall, 1) << " per second\n";
  }
  if (written0 && written1) {
    std::cout << "- bytes written by the interfacer to files and the terminal: "
              << fixed(static_cast<double>(*written1 - *written0) / wall, 0) << " per second\n";
  }
  std::cout << "- Firefox, all its processes: " << fixed((ff1 - ff0) / wall * 100, 2) << "% of one core\n";
  if (ticks) {
    auto late = summarize(lateness);
    std::cout << "- each new tick on the screen, ms after the page wrote it: " << describe(late) << " over "
              << lateness.size() << " ticks\n";
  }
  std::cout << "- page still on the screen at the end: " << (stillShown ? "yes" : "NO") << "\n\n";
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::cout << "# Terminal mode with the real Firefox\n\nMachine: " << vantle::bench::machineLine()
            << "; runs per figure: " << options.runs << "\n\n";
  FixtureSite site;
  if (!options.idleOnly) startupSection(site, options);
  if (options.startupOnly) return 0;
  idleSection(site, options, "Idle CPU while a static page is shown", kPages[0].file, kPages[0].text);
  idleSection(site, options, "A page that changes: a text every second, a CSS animation", "ticker.html",
              "Tick at", true);
  return 0;
}
