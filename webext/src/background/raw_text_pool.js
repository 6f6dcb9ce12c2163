// Ready tabs for the HTTP service. Opening a tab and closing it again costs
// more than loading a small page in one that is open, so a tab that has
// answered its request is kept and navigated for the next one.
//
// Each tab has a window of its own, so that it is the window's selected tab:
// the browser throttles tabs in the background, and there a page's timers
// (the render delay) wait a whole second and its fonts come as late.
//
// Nothing of one request may reach another: a tab comes back into the pool
// only once it shows a blank page again (its page and that page's channel are
// gone by then), and a page's reply is relayed only for the request its
// channel was opened under (tab.js).
//
// A tab that answered is blanked by its own page where it can be: a blank
// page the site's document opens stays in the site's content process, which
// Firefox then keeps for the next request to that site. A blank page the
// browser opens for us leaves that process without a page and Firefox ends
// it, so the next request would wait for a new process and load the content
// script, the style sheet and the grid fonts again.
//
// Each reset has exactly one navigation. A second one (the browser blanking
// a page that is slow to blank itself) could land after the tab has been
// given to the next request and cancel that request's page: the request is
// then never answered. So a page that was asked is never blanked by the
// browser; one that does not blank itself in time is closed. And the tab is
// ready only when it shows the blank page and the old page's channel has
// closed, so no script of the old page is left to navigate it.

export const BLANK_URL = "about:blank";
// Tabs kept ready; more requests at once get tabs of their own, closed after.
// A new window costs the whole browser about half a second, so the pool
// keeps enough for a busy service.
export const RAW_TEXT_POOL_SIZE = 16;
// Opened as soon as the service starts, so the first requests find them.
export const RAW_TEXT_POOL_WARM = 4;
// A tab that does not show its blank page by then is closed rather than kept.
export const RESET_LIMIT_MS = 5000;

export class RawTextTabPool {
  // `windowSize` gives the width and height of a new window, or nothing.
  constructor({
    size = RAW_TEXT_POOL_SIZE,
    resetLimitMs = RESET_LIMIT_MS,
    windowSize = () => null,
    log = () => {},
  } = {}) {
    this.size = size;
    this._windowSize = windowSize;
    this.reset_limit_ms = resetLimitMs;
    this._log = log;
    this._idle = [];
    // Tab id -> its way back to the blank page: { limit, blank, pageGone },
    // the time limit and which of the two signs of a finished reset came.
    this._resetting = new Map();
    this._warming = false;
    // Requests waiting for a tab on its way back to blank.
    this._waiters = [];
  }

  // A ready tab's id: an idle one, else one that is being blanked (quicker
  // than a new window), else a new one; undefined when the browser refused.
  async acquire() {
    const idle = this.take();
    if (idle !== undefined) return idle;
    if (this._waiters.length < this._resetting.size) {
      const id = await new Promise((resolve) => this._waiters.push(resolve));
      if (id !== undefined) return id;
    }
    return this.open();
  }

  // A tab opened otherwise, showing a blank page, joins the idle ones.
  adopt(id) {
    if (!this._idle.includes(id) && !this._resetting.has(id)) this._idle.push(id);
  }

  // An idle tab's id, or undefined when none is ready.
  take() {
    return this._idle.shift();
  }

  // Opens tabs until `count` are ready or on their way.
  async warm(count = RAW_TEXT_POOL_WARM) {
    if (this._warming) return;
    this._warming = true;
    try {
      await this._open(count);
    } finally {
      this._warming = false;
    }
  }

  async _open(count) {
    const wanted = Math.min(count, this.size) - this._idle.length - this._resetting.size;
    for (let i = 0; i < wanted; i++) {
      const id = await this.open();
      if (id === undefined) return;
      this._idle.push(id);
    }
  }

  // A new tab on a blank page in a window of its own, for the caller; its id,
  // or undefined when the browser refused. A new tab has never shown a page.
  async open() {
    let window;
    try {
      window = await browser.windows.create({ url: BLANK_URL, focused: false, ...(this._windowSize() || {}) });
    } catch (error) {
      this._log("Error creating new tab: ", error);
      return undefined;
    }
    const tab = window && window.tabs ? window.tabs[0] : undefined;
    if (!tab) return undefined;
    this._log("New tab created: ", tab);
    return tab.id;
  }

  // The tab has answered (or given up on) its request: blank it and keep it,
  // or close it when enough are kept already.
  //
  // `blankPage`, when given, asks the tab's page to blank itself and returns
  // a promise of the page's channel closing, or nothing when the page could
  // not be asked (the browser blanks the tab then).
  async release(id, blankPage) {
    if (this._idle.length + this._resetting.size >= this.size) {
      this.forget(id);
      await this._close(id);
      return;
    }
    const reset = this._expectBlank(id);
    const pageGone = blankPage ? blankPage() : undefined;
    if (pageGone) {
      reset.pageGone = false;
      this._log(`Tab ${id}: its page blanks itself`);
      pageGone.then(() => {
        if (this._resetting.get(id) !== reset) return;
        reset.pageGone = true;
        this._readyIfReset(id, reset);
      });
      return;
    }
    this._log(`Tab ${id}: blanked by the browser`);
    try {
      await browser.tabs.update(id, { url: BLANK_URL });
    } catch (error) {
      this._log(`Error resetting tab ${id}: `, error);
      this.forget(id);
    }
  }

  // The tab is gone or must not be used again.
  forget(id) {
    const reset = this._resetting.get(id);
    if (reset) {
      clearTimeout(reset.limit);
      this._resetting.delete(id);
      this._dropWaiter();
    }
    const at = this._idle.indexOf(id);
    if (at >= 0) this._idle.splice(at, 1);
  }

  // From the browser's tab-update events: a tab on its way back shows its
  // blank page when that page has finished loading.
  onTabUpdated(id, change, record) {
    const reset = this._resetting.get(id);
    if (!reset) return;
    const url = (record && record.url) || change.url;
    if (change.status !== "complete" || url !== BLANK_URL) return;
    reset.blank = true;
    this._readyIfReset(id, reset);
  }

  _readyIfReset(id, reset) {
    if (!reset.blank || !reset.pageGone) return;
    clearTimeout(reset.limit);
    this._resetting.delete(id);
    const waiter = this._waiters.shift();
    this._log(`Tab ${id}: blank again, ${waiter ? "to a waiting request" : "idle"}`);
    if (waiter) {
      waiter(id);
    } else if (!this._idle.includes(id)) {
      this._idle.push(id);
    }
  }

  // A tab that will not come back leaves one waiter without: it opens its own.
  _dropWaiter() {
    const waiter = this._waiters.shift();
    if (waiter) waiter(undefined);
  }

  _expectBlank(id) {
    clearTimeout(this._resetting.get(id)?.limit);
    const idle = this._idle.indexOf(id);
    if (idle >= 0) this._idle.splice(idle, 1);
    const reset = { limit: undefined, blank: false, pageGone: true };
    reset.limit = setTimeout(() => {
      if (this._resetting.get(id) !== reset) return;
      this._log(`Tab ${id} did not show a blank page, closing it`);
      this.forget(id);
      this._close(id);
    }, this.reset_limit_ms);
    this._resetting.set(id, reset);
    return reset;
  }

  async _close(id) {
    try {
      await browser.tabs.remove(id);
    } catch (error) {
      this._log(error);
    }
  }
}
