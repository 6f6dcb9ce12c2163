/*
 * Turns a page's raw reply into text or a one-line reason, and writes the outcomes in address
 * order, whatever order they arrive in. What resultOf returns goes to PageWriter::done, which
 * parks it in its slot and then writes the unbroken run of finished slots from next_ on. A failed
 * write to out_ is not thrown but kept in outputError_, so the caller has to look there after
 * done.
 */
#include "entry/dump_output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/service.h"

namespace vantle::dump {

int textColumns(std::int64_t columns, int fd) {
  // The minimum is taken in 64 bits, before the narrowing, so a huge value becomes 3333 instead of
  // wrapping.
  if (columns > 0) return static_cast<int>(std::min<std::int64_t>(columns, kMaxColumns));
  winsize size{};
  if (::isatty(fd) == 1 && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return std::min<int>(size.ws_col, kMaxColumns);
  }
  return kDefaultColumns;
}

std::optional<std::string> rawTextMode(std::string_view form) {
  if (form == "plain") return "PLAIN";
  if (form == "html") return "HTML";
  if (form == "markup") return "DOM";
  return std::nullopt;
}

std::optional<std::string> refusedAddress(std::string_view address) {
  auto scheme = http::nonWebScheme(address);
  if (!scheme) return std::nullopt;
  return "only web addresses (http: and https:) can be dumped, not a " + *scheme + ": address";
}

PageResult resultOf(std::string_view replyJson) {
  http::RawTextResponse reply = http::unpackResponse(replyJson);
  // Every rendering has text (the plain form's footer at least): an empty
  // one is a reply that could not be read.
  if (reply.status == 200 && reply.text.empty()) return {false, "the page's reply held no text"};
  if (reply.status == 200) return {true, std::move(reply.text)};
  std::string reason = std::move(reply.text);
  // One line on standard error, whatever the extension sent.
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  if (reason.empty()) reason = "failed with status " + std::to_string(reply.status);
  return {false, std::move(reason)};
}

// results_ is sized from addresses_, so addresses_ must stay declared before it.
PageWriter::PageWriter(std::vector<std::string> addresses, int out, int err)
    : addresses_(std::move(addresses)), results_(addresses_.size()), out_(out), err_(err) {}

void PageWriter::done(std::size_t index, PageResult result) {
  // A slot stays filled after its text is dropped, so a late second result is still turned away
  // and failed_ counts a page once.
  if (index >= results_.size() || results_[index]) return;
  if (!result.ok) ++failed_;
  results_[index] = std::move(result);
  // If page 1 is done first, the loop stops at the empty slot 0; done(0) then writes both and
  // leaves next_ at 2.
  for (; next_ < results_.size() && results_[next_]; ++next_) {
    PageResult& page = *results_[next_];
    if (!page.ok) {
      write(err_, "vantle: " + addresses_[next_] + ": " + page.text + "\n");
    } else if (outputError_ == 0) {
      if (written_ > 0) write(out_, "\f\n");
      if (!page.text.empty() && page.text.back() != '\n') page.text.push_back('\n');
      write(out_, page.text);
      ++written_;
    }
    page.text = std::string();  // written: no need to keep it
  }
}

void PageWriter::write(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so it is recorded as EIO.
      if (fd == out_ && outputError_ == 0) outputError_ = n < 0 ? errno : EIO;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vantle::dump
