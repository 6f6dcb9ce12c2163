// When the small pixel frame is captured and when it is sent, so that a
// still page costs nothing:
//  - a sign of change (input, scrolling, a mutation, a resize, something
//    loading, or a capture that came out different) makes every frame
//    request a capture for the next ACTIVE_MS;
//  - running animations and playing video keep every request a capture, so
//    they update at the configured rate;
//  - otherwise one request in QUIET_MS is captured: canvases and animated
//    images change without any sign, and still show within that time;
//  - a capture equal to the last one sent is not sent.
// Time is counted in frame requests, which come every
// `tty.small_pixel_frame_rate` ms.

export const ACTIVE_MS = 1000;
export const QUIET_MS = 2000;
// The tab info goes out when it changed, and at least this often.
export const TAB_INFO_MS = 2000;

export default class FramePacer {
  constructor(frameRateMs) {
    const rate = Number(frameRateMs) > 0 ? Number(frameRateMs) : 250;
    this._active_requests = Math.max(1, Math.round(ACTIVE_MS / rate));
    this._quiet_requests = Math.max(1, Math.round(QUIET_MS / rate));
    this._tab_info_requests = Math.max(1, Math.round(TAB_INFO_MS / rate));
    // A new page is a change.
    this._active_left = this._active_requests;
    this._since_capture = 0;
    this._last_sent = undefined; // { key, pixels } of the last small frame sent
    this._last_tab_info = undefined;
    this._since_tab_info = 0;
  }

  noteChange() {
    this._active_left = this._active_requests;
  }

  // Once per frame request. `moving`: the page runs animations or plays
  // video.
  shouldCapture(moving) {
    this._since_capture++;
    if (moving || this._active_left > 0) {
      if (this._active_left > 0) this._active_left--;
      this._since_capture = 0;
      return true;
    }
    if (this._since_capture >= this._quiet_requests) {
      this._since_capture = 0;
      return true;
    }
    return false;
  }

  // Whether a capture differs from the small frame last sent: `key` names
  // its place and size, `bytes` are RGBA, `stride` pixels a row, of which
  // the top-left width x height count. A capture that differs is kept as
  // the last sent, and is a sign of change.
  isNewFrame(key, bytes, stride, width, height) {
    const last = this._last_sent;
    let same = Boolean(last && bytes && last.key === key && last.pixels.length === width * height);
    if (same) {
      const pixels = last.pixels;
      const words = new Uint32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
      for (let y = 0; y < height && same; y++) {
        const row = y * stride;
        const kept = y * width;
        for (let x = 0; x < width; x++) {
          if (words[row + x] !== pixels[kept + x]) {
            same = false;
            break;
          }
        }
      }
    }
    if (same) return false;
    const pixels = new Uint32Array(width * height);
    if (bytes) {
      const words = new Uint32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
      for (let y = 0; y < height; y++) pixels.set(words.subarray(y * stride, y * stride + width), y * width);
    }
    this._last_sent = { key, pixels };
    this.noteChange();
    return true;
  }

  // After a big pixel frame the program's pixels under the view are that
  // frame's: the next small frame goes out whatever it holds.
  forgetSent() {
    this._last_sent = undefined;
  }

  // Once per frame request: whether the tab info (its text) goes out.
  shouldSendTabInfo(text) {
    this._since_tab_info++;
    if (text === this._last_tab_info && this._since_tab_info < this._tab_info_requests) return false;
    this._last_tab_info = text;
    this._since_tab_info = 0;
    return true;
  }
}
