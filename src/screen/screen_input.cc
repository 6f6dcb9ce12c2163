// Terminal input: bytes read on the main loop go through the key decoder
// (key_decoder.h) to the handler; a lone Esc and an unfinished paste wait on
// a timer; SIGWINCH resizes the buffers.
#include <unistd.h>

#include <exception>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "screen/internal/screen_impl.h"

namespace vantle::screen {

void Screen::start(boost::asio::io_context& io, std::function<void(const Event&)> handler) {
  Impl& s = *impl_;
  s.handler = std::move(handler);
  if (s.io != nullptr) return;
  s.io = &io;
  s.esc_timer = std::make_unique<boost::asio::steady_timer>(io);
  s.redraw_timer = std::make_unique<boost::asio::steady_timer>(io);
  if (s.in_fd >= 0) {
    int fd = ::dup(s.in_fd);
    if (fd >= 0) {
      s.input = std::make_unique<boost::asio::posix::stream_descriptor>(io, fd);
      s.startRead();
    }
    s.winch = std::make_unique<boost::asio::signal_set>(io, SIGWINCH);
    s.startWinch();
    // A resize between init() and now sent its signal to nobody.
    boost::asio::post(io, [weak = std::weak_ptr<Impl*>(s.self)] {
      if (auto p = weak.lock()) {
        Impl& impl = **p;
        int w = 0, h = 0;
        if (impl.querySize(w, h) && (w != impl.width || h != impl.height)) {
          impl.resizeBuffers(w, h);
          impl.deliver(ResizeEvent{impl.width, impl.height});
        }
      }
    });
  }
}

void Screen::setEscapeDelay(std::chrono::milliseconds delay) { impl_->esc_delay = delay; }

// An exception from the handler must not end the input loop: it is
// logged and the next event is read as usual.
void Screen::Impl::deliver(const Event& e) {
  if (!handler) return;
  try {
    handler(e);
  } catch (const std::exception& ex) {
    log::error("Terminal event handler failed", {{"error", ex.what()}});
  }
}

void Screen::Impl::startRead() {
  input->async_read_some(
      boost::asio::buffer(read_buf),
      [weak = std::weak_ptr<Impl*>(self)](const boost::system::error_code& ec, std::size_t n) {
        auto s = weak.lock();
        if (!s) return;
        (*s)->onRead(ec, n);
      });
}

void Screen::Impl::onRead(const boost::system::error_code& ec, std::size_t n) {
  if (finished.load()) return;
  if (ec) {
    // End of input or a read error: nothing more will come from this
    // terminal. Held bytes are decided now.
    decoder.flush([this](const Event& e) { deliver(e); });
    return;
  }
  esc_timer->cancel();
  const std::size_t dropped_before = decoder.droppedBytes();
  decoder.feed(std::string_view(read_buf.data(), n), [this](const Event& e) { deliver(e); });
  // Only the count: the bytes may be typed text.
  if (decoder.droppedBytes() != dropped_before) {
    log::warn("Dropped unrecognised terminal input", {{"bytes", decoder.droppedBytes() - dropped_before}});
  }
  if (finished.load()) return;  // a handler ended the screen
  // A terminal sends a paste in one burst. Inside one, held bytes can only
  // be the start of its end marker: wait for the rest, but not for ever. A
  // paste whose end never comes (a link cut mid-paste) would otherwise take
  // every later key, Ctrl+Q included, as text.
  if (decoder.inPaste()) {
    esc_timer->expires_after(kPasteIdleLimit);
    esc_timer->async_wait([weak = std::weak_ptr<Impl*>(self)](const boost::system::error_code& tec) {
      auto s = weak.lock();
      if (tec || !s) return;
      log::warn("A paste never ended; taking keys as keys again");
      (*s)->decoder.endPaste([impl = *s](const Event& e) { impl->deliver(e); });
    });
  } else if (decoder.waiting()) {
    esc_timer->expires_after(esc_delay);
    esc_timer->async_wait([weak = std::weak_ptr<Impl*>(self)](const boost::system::error_code& tec) {
      auto s = weak.lock();
      if (tec || !s) return;
      (*s)->decoder.flush([impl = *s](const Event& e) { impl->deliver(e); });
    });
  }
  startRead();
}

void Screen::Impl::startWinch() {
  winch->async_wait([weak = std::weak_ptr<Impl*>(self)](const boost::system::error_code& ec, int) {
    auto s = weak.lock();
    if (ec || !s) return;
    (*s)->onWinch();
  });
}

void Screen::Impl::onWinch() {
  int w = 0, h = 0;
  if (querySize(w, h) && (w != width || h != height)) {
    resizeBuffers(w, h);
    deliver(ResizeEvent{width, height});
  }
  startWinch();
}

}  // namespace vantle::screen
