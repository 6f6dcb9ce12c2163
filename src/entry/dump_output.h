// What the one-shot dump writes, apart from the run that fetches it (dump.h),
// so it is tested without Firefox: the width of the text, the form's mode
// word, what a page's reply means, and the ordered writing of the pages.
//
//   dump::PageWriter out({"https://a.example/", "https://b.example/"}, STDOUT_FILENO, STDERR_FILENO);
//   out.done(1, dump::resultOf(replyJson));   // held: page 0 is not done yet
//   out.done(0, {false, "connection refused"}); // one line on err, then page 1
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::dump {

// The raw-text sub-frame is cut at 30000 CSS pixels, 3333 columns of 9.
inline constexpr int kMaxColumns = 3333;
inline constexpr int kDefaultColumns = 100;

// `columns` when above 0; else the width of the terminal on `fd` when it is
// one (cut to kMaxColumns); else kDefaultColumns.
int textColumns(std::int64_t columns, int fd);

// The HTTP service's mode word for a --dump form: "plain" "PLAIN", "html"
// "HTML", "markup" "DOM"; nullopt for anything else.
std::optional<std::string> rawTextMode(std::string_view form);

// Why an address cannot be dumped before any page is asked for: a non-web
// scheme ("file", "about", "javascript", ...), which would only hold a tab
// until the time-out. nullopt when it may go out.
std::optional<std::string> refusedAddress(std::string_view address);

// A page as the dump sees it: its text, or the one-line reason it failed.
struct PageResult {
  bool ok = false;
  std::string text;
};

// The page's "/raw_text" reply (the service's RawTextResponse): its body, or,
// when the extension reported a failure (an error status), that reason made
// one line. A reply without a body (not JSON, say) is a failure too.
PageResult resultOf(std::string_view replyJson);

// Writes the pages in the order of `addresses`, each once it and every page
// before it are done. A page's text goes to `out` (a line break added when it
// lacks one), after a line holding only a form feed when a page was written
// before it; a failed page writes "vantle: <address>: <reason>" to `err` and
// nothing to `out`. Not thread-safe.
class PageWriter {
 public:
  PageWriter(std::vector<std::string> addresses, int out, int err);
  PageWriter(const PageWriter&) = delete;
  PageWriter& operator=(const PageWriter&) = delete;

  // The result of page `index`; a second result for the same page, or an
  // index out of range, is ignored.
  void done(std::size_t index, PageResult result);

  bool finished() const { return next_ == results_.size(); }
  bool anyFailed() const { return failed_ > 0; }
  std::size_t failedCount() const { return failed_; }
  // Standard output could not be written (a closed pipe, a full disk): the
  // errno of the first failed write, 0 while none failed. Later pages are
  // not written to `out` then.
  int outputError() const { return outputError_; }

 private:
  void write(int fd, std::string_view text);

  std::vector<std::string> addresses_;
  std::vector<std::optional<PageResult>> results_;
  std::size_t next_ = 0;     // the first page not written yet
  std::size_t written_ = 0;  // pages whose text went to out
  std::size_t failed_ = 0;
  int out_;
  int err_;
  int outputError_ = 0;
};

}  // namespace vantle::dump
