// `vantle --dump URL` end to end, with the real Firefox, beside the same
// Firefox bare (start, Marionette session, navigate, document.body.innerText)
// and beside `w3m -dump` and `lynx -dump`. For the dump: the time from its
// start until its standard output ends (the text is all there) and until the
// process has exited (Firefox has quit). Both profiles are kept from one run
// to the next, as a user's are.
//
// Binds the fixed ports 2828 and 3334: run it alone, or inside
// tools/isolated.sh (bench/e2e/run.sh does).
//
//   bench_e2e_dump [--runs N]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bare_firefox.h"
#include "e2e/support/vantle_session.h"
#include "measure.h"

namespace {

using namespace std::chrono_literals;
using vantle::bench::BareFirefox;
using vantle::bench::Clock;
using vantle::bench::fixed;
using vantle::bench::msSince;
using vantle::bench::Summary;
using vantle::bench::summarize;
using vantle::bench::tableRow;
using vantle::e2e::FixtureSite;
using vantle::e2e::TempDir;

// The text is looked for as one unbroken string, so it has to be short enough that no renderer
// wraps it over two lines.
struct Page {
  std::string file;
  std::string text;  // in every correct rendering of it
};

// Both times count from the same start, so exitMs includes textMs. A status of -1 means that no
// process was started, and from 128 upwards it can stand for a signal.
struct Dumped {
  double textMs = 0;  // until standard output ended
  double exitMs = 0;  // until the process was reaped
  int status = -1;
  std::string out;
};

// Runs build/vantle --dump with standard input on /dev/null and no terminal,
// reading its output through a pipe.
Dumped runDump(const std::filesystem::path& home, const std::string& url) {
  Dumped d;
  int pipeFds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the new program; the copy that dup2
  // puts on standard output does not inherit the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return d;
  // Taken before the fork, so the cost of starting the process is in both figures.
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDERR_FILENO);
    dup2(pipeFds[1], STDOUT_FILENO);
    setenv("HOME", home.c_str(), 1);
    // A value inherited from the caller would otherwise name a configuration outside this home.
    unsetenv("XDG_CONFIG_HOME");
    setenv("TMPDIR", (home / "tmp").c_str(), 1);
    execl(VANTLE_BINARY, "vantle", "--dump", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(pipeFds[1]);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    // End of file comes once the last write end is closed. That includes the parent's own, closed
    // before the loop; with it open this read would never finish.
    if (n <= 0) break;
    d.out.append(buf, static_cast<std::size_t>(n));
  }
  // Output that ends at 900 ms and a process reaped at 1400 ms give textMs 900 and exitMs 1400.
  d.textMs = msSince(start);
  ::close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  d.exitMs = msSince(start);
  // Follows the shell's convention: a process ended by SIGKILL, signal 9, gives 137.
  d.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return d;
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before the page is served.
  std::ofstream(path, std::ios::binary) << text;
}

// Returns the pages in the order of the table's rows. The first also serves for the uncounted
// warm-up runs.
std::vector<Page> buildSite(const std::filesystem::path& dir) {
  std::filesystem::copy(VANTLE_FIXTURE_SITE, dir, std::filesystem::copy_options::recursive);
  writeFile(dir / "gen-small.html",
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Small</title></head><body>"
            "<h1>Small generated page</h1><p>One short paragraph.</p></body></html>\n");
  std::string article = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Article</title></head><body>";
  // 40 sections of 7 sentences make 280 sentences of 73 bytes, about 20 KB of text. The closing
  // words come after them, so finding them shows that the end was rendered.
  for (int p = 1; p <= 40; ++p) {
    article += "<h2>Section " + std::to_string(p) + "</h2><p>";
    for (int s = 0; s < 7; ++s) article += "The quick brown fox jumps over the lazy dog while the terminal keeps up. ";
    article += "</p>";
  }
  article += "<p>End of the article.</p></body></html>\n";
  writeFile(dir / "gen-article.html", article);
  return {{"gen-small.html", "One short paragraph"},
          {"script.html", "Made by script: 42"},
          {"gen-article.html", "End of the article"}};
}

// No samples give 0, so a 0 in the table stands for a missing measurement.
double median(const Summary& s) { return s.count ? s.median : 0; }

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs") {
      runs = vantle::bench::countArgument(argc, argv, i);
    } else {
      std::cerr << "usage: bench_e2e_dump [--runs N]\n";
      return 2;
    }
  }
  // Writing to a connection or pipe whose other end is gone then returns an error instead of
  // ending the bench. An ignored signal stays ignored across exec, so the dumped program starts
  // with it too.
  signal(SIGPIPE, SIG_IGN);
  TempDir siteDir, vantleHome, bareHome;
  // runDump() points TMPDIR here without creating it. BareFirefox makes its own.
  std::filesystem::create_directories(vantleHome.path() / "tmp");
  std::vector<Page> pages = buildSite(siteDir.path() / "site");
  // Declared after siteDir, so it is destroyed first and its directory outlasts it.
  FixtureSite site(siteDir.path() / "site");

  struct Figures {
    Summary text, exit, bare, bareStop, w3m, lynx;
  };
  std::vector<Figures> figures(pages.size());
  bool failed = false;

  // One run of each first, not counted: the profiles are made then.
  runDump(vantleHome.path(), site.url(pages[0].file));
  {
    // Given a directory, BareFirefox keeps the profile. The end of this block stops the browser,
    // which frees the profile and the port for the counted runs.
    BareFirefox warm(bareHome.path());
    if (warm.start()) warm.load(site.url(pages[0].file));
  }

  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::vector<double> text, exit, bare, bareStop, w3m, lynx;
    std::string url = site.url(pages[i].file);
    // The programs take turns within each round, so a slow spell of the machine is spread over
    // them instead of falling on one.
    for (int r = 0; r < runs; ++r) {
      Dumped d = runDump(vantleHome.path(), url);
      // A failed run adds neither of its times and the bench goes on. The failure shows only on
      // standard error and in the exit status.
      if (d.status != 0 || d.out.find(pages[i].text) == std::string::npos) {
        std::cerr << pages[i].file << ": dump failed (status " << d.status << "): " << d.out.substr(0, 300) << "\n";
        failed = true;
      } else {
        text.push_back(d.textMs);
        exit.push_back(d.exitMs);
      }

      // Started before the constructor, so making the directories counts as part of the launch.
      auto start = Clock::now();
      BareFirefox firefox(bareHome.path());
      std::optional<std::string> seen;
      if (firefox.start()) seen = firefox.load(url);
      double loaded = msSince(start);
      // Called explicitly to time the quit; the destructor's own call then finds nothing to do.
      firefox.stop();
      double stopped = msSince(start);
      if (!seen || seen->find(pages[i].text) == std::string::npos) {
        std::cerr << pages[i].file << ": bare Firefox failed: " << firefox.error() << "\n";
        failed = true;
      } else {
        bare.push_back(loaded);
        bareStop.push_back(stopped);
      }

      for (const char* tool : {"w3m", "lynx"}) {
        auto t0 = Clock::now();
        auto out = vantle::bench::runCapture({tool, "-dump", url}, 30s);
        // A tool without a result just adds no sample and does not make the bench fail.
        if (out) (std::string(tool) == "w3m" ? w3m : lynx).push_back(msSince(t0));
      }
    }
    // Filled by position, and all members have the same type, so the compiler would not notice two
    // swapped entries. Keep this order equal to that of Figures.
    figures[i] = {summarize(text), summarize(exit), summarize(bare), summarize(bareStop), summarize(w3m),
                  summarize(lynx)};
  }

  std::cout << "## vantle --dump beside bare Firefox, w3m and lynx\n\n"
            << vantle::bench::machineLine() << "; " << runs << " runs per page; medians in ms.\n\n";
  const std::vector<int> widths{18, 10, 10, 10, 12, 9, 9, 9};
  std::cout << tableRow({"page", "dump text", "dump exit", "bare text", "text - bare", "bare quit", "w3m", "lynx"},
                        widths)
            << "\n"
            << tableRow({"---", "---", "---", "---", "---", "---", "---", "---"}, widths) << "\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const Figures& f = figures[i];
    // "text - bare" is the difference of two medians, not the median of the differences. Dumps of
    // 10, 20 and 60 beside bare runs of 5, 19 and 20 give 20 - 19 = 1, where the paired
    // differences 5, 1 and 40 have the median 5.
    std::cout << tableRow({pages[i].file, fixed(median(f.text)), fixed(median(f.exit)), fixed(median(f.bare)),
                           fixed(median(f.text) - median(f.bare)), fixed(median(f.bareStop)), fixed(median(f.w3m)),
                           fixed(median(f.lynx))},
                          widths)
              << "\n";
  }
  std::cout << "\n\"dump text\": from the start of `vantle --dump URL` (stdout a pipe, stdin /dev/null, no\n"
               "terminal) until its standard output ends; \"dump exit\": until it has exited, Firefox quit.\n"
               "\"bare text\": from the launch of firefox-esr until document.body.innerText is read over\n"
               "Marionette; \"bare quit\": until that Firefox is gone again. w3m and lynx: the whole run.\n";
  // The table is printed even after failures. 1 reports a failed dump or bare run, while 2 is kept
  // for wrong arguments.
  return failed ? 1 : 0;
}
