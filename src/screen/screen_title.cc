// The window title: page text made safe for xterm's title sequence, and the
// sequence itself, sent by show() when the title changed.
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "screen/internal/screen_impl.h"

namespace vantle::screen {

using internal::kTitlePush;

namespace {

constexpr std::size_t kMaxTitleChars = 256;

}  // namespace

void Screen::setTitleSupport(bool on) { impl_->title_support = on; }

void Screen::setTitle(std::string_view utf8) {
  Impl& s = *impl_;
  if (!s.title_support) return;
  // Page text: a control character could end the sequence and start another.
  std::string t;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size() && chars < kMaxTitleChars;) {
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(utf8, i, cp);
    if (n == 0) {
      ++i;  // a stray byte: dropped
      continue;
    }
    if (cp >= 0x20 && !(cp >= 0x7f && cp < 0xa0)) {
      t.append(utf8.substr(i, n));
      ++chars;
    }
    i += n;
  }
  s.title_want = std::move(t);
}

void Screen::Impl::appendTitle() {
  if (!title_support || (title_known && title_want == title_sent)) return;
  if (!title_pushed.load()) {
    out += kTitlePush;
    title_pushed.store(true);
  }
  out += "\x1b]2;";
  out += title_want;
  out += '\a';
  title_sent = title_want;
  title_known = true;
}

}  // namespace vantle::screen
