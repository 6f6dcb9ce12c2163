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
//
// The blank page's navigation is work for the browser's main thread, which
// every request's navigation waits on. So a tab that answered while other
// requests' pages are still loading (or just before the next request comes)
// keeps its answered page a little longer and is blanked once those pages
// have loaded and opened their channels, while they wait for their render
// delay. It is never given to
// a request meanwhile, and it waits at most BLANK_DEFER_LIMIT_MS; a request
// that finds no ready tab has the waiting ones blanked at once.

export const BLANK_URL = "about:blank";
// Tabs kept ready; more requests at once get tabs of their own, closed after.
// A new window costs the whole browser about half a second, so the pool
// keeps enough for a busy service.
export const RAW_TEXT_POOL_SIZE = 16;
// Opened one after another as soon as the service starts, so that the first
// burst finds them: windows opened for a burst of 16 made it three times as
// slow as later bursts, and a pool only as large as the requests that found
// no tab leaves later bursts queueing for tabs.
export const RAW_TEXT_POOL_WARM = RAW_TEXT_POOL_SIZE;
// A popup window shows no tab strip and no address line, so each of its
// tab's navigations redraws less of the browser's own window, work that four
// requests at once wait for on the browser's one main thread. (What it still
// lays out, the program takes away: firefox/service_window.cc.)
export const POOL_WINDOW_TYPE = "popup";
// A tab that does not show its blank page by then is closed rather than kept.
export const RESET_LIMIT_MS = 5000;
// How long an answered page may wait for other pages to load before it is
// blanked, and how long it waits for a request that may come right after it.
export const BLANK_DEFER_LIMIT_MS = 1000;
export const BLANK_GRACE_MS = 40;

export class RawTextTabPool {
  // `windowSize` gives the width and height of a new window, or nothing.
  constructor({
    size = RAW_TEXT_POOL_SIZE,
    resetLimitMs = RESET_LIMIT_MS,
    blankDeferLimitMs = BLANK_DEFER_LIMIT_MS,
    blankGraceMs = BLANK_GRACE_MS,
    windowSize = () => null,
    log = () => {},
  } = {}) {
    this.size = size;
    this._windowSize = windowSize;
    this.reset_limit_ms = resetLimitMs;
    this.blank_defer_limit_ms = blankDeferLimitMs;
    this.blank_grace_ms = blankGraceMs;
    this._log = log;
    // Every tab of the pool: idle, on its way back, or serving a request.
    this._tabs = new Set();
    this._idle = [];
    // Tabs that have shown a page and come back blank. Such a blank page is
    // the last site's, in its kept process; a tab not used since it opened
    // shows the browser's own, and its first page waits for a process
    // switch (half again as long). So the one back last goes first.
    this._used = new Set();
    // Tab id -> its way back to the blank page: { limit, blank, pageGone },
    // the time limit and which of the two signs of a finished reset came.
    this._resetting = new Map();
    // Tab id -> { complete, connected } of tabs given to a request whose page
    // still needs the browser's main thread: until it has loaded and its
    // channel is open (the registration's round trips pass that thread too).
    this._loading = new Map();
    // Tab id -> { blankPage, limit, grace, loads } of answered tabs waiting
    // to be blanked: `loads` are the tabs whose pages it waits for.
    this._deferred = new Map();
    // Requests waiting for a tab, first come first served, whichever tab
    // is ready first: one on its way back or a new one.
    this._waiters = [];
    // How many tabs to have even with no request waiting.
    this._warm_target = 0;
    // Set while new windows are being opened, one at a time.
    this._is_opening = false;
    this._opened = Promise.resolve();
  }

  // A ready tab's id: an idle one, else the first to be ready of those on
  // their way back and new ones; undefined when the browser refused a window.
  async acquire() {
    let id = this.take();
    if (id === undefined) {
      // Answered tabs waiting to be blanked are the nearest to ready.
      for (const waiting of [...this._deferred.keys()]) this._blankDeferred(waiting);
      const ready = new Promise((resolve) => this._waiters.push(resolve));
      this._topUp();
      id = await ready;
    }
    if (id !== undefined && this._tabs.has(id)) {
      this._loading.set(id, { complete: false, connected: false });
      // A request that follows a reply at once goes first.
      for (const entry of this._deferred.values()) if (entry.grace !== undefined) entry.loads.add(id);
    }
    return id;
  }

  // A tab opened otherwise, showing a blank page, joins the idle ones.
  adopt(id) {
    this._tabs.add(id);
    if (!this._idle.includes(id) && !this._resetting.has(id)) this._idle.push(id);
  }

  // An idle tab's id, or undefined when none is ready.
  take() {
    const last = this._idle.at(-1);
    if (last !== undefined && this._used.has(last)) return this._idle.pop();
    return this._idle.shift();
  }

  // Has `count` tabs opened, one after another; resolves once they are (or
  // the browser refused one).
  warm(count = RAW_TEXT_POOL_WARM) {
    this._warm_target = Math.max(this._warm_target, Math.min(count, this.size));
    return this._topUp();
  }

  // Requests for which no tab is on its way back.
  _unserved() {
    return this._waiters.length - this._resetting.size - this._deferred.size;
  }

  // New windows, one at a time: a dozen opened at once held the whole
  // browser up for three seconds, the pages of the tabs already open too,
  // where one after another each is ready in about a quarter of a second
  // and tabs coming back serve the waiting requests meanwhile.
  _topUp() {
    if (this._is_opening) return this._opened;
    this._is_opening = true;
    this._opened = this._openWhileNeeded();
    return this._opened;
  }

  async _openWhileNeeded() {
    for (;;) {
      const forRequest = this._unserved() > 0;
      if (!forRequest && this._tabs.size >= this._warm_target) {
        this._is_opening = false;
        return;
      }
      const id = await this.open();
      if (id === undefined) {
        if (forRequest) {
          const waiter = this._waiters.shift();
          if (waiter) waiter(undefined);
        } else {
          this._warm_target = 0;
        }
        continue;
      }
      this._tabs.add(id);
      this._give(id);
    }
  }

  // To the first waiting request, else to the idle ones.
  _give(id) {
    const waiter = this._waiters.shift();
    if (waiter) {
      waiter(id);
    } else if (!this._idle.includes(id)) {
      this._idle.push(id);
    }
    return waiter !== undefined;
  }

  // A new tab on a blank page in a window of its own, for the caller; its id,
  // or undefined when the browser refused. A new tab has never shown a page.
  async open() {
    let window;
    try {
      window = await browser.windows.create({
        url: BLANK_URL,
        type: POOL_WINDOW_TYPE,
        focused: false,
        ...(this._windowSize() || {}),
      });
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
    this._noteLoaded(id);
    if (this._idle.length + this._resetting.size + this._deferred.size >= this.size) {
      this.forget(id);
      await this._close(id);
      return;
    }
    this._tabs.add(id);
    // A tab without a page that answered (a failed load) is rare: at once.
    if (!blankPage || this._waiters.length > 0) {
      await this._blank(id, blankPage);
      return;
    }
    // It waits for the pages loading now and for those of requests that come
    // within the grace, not for later ones: under a steady stream some page
    // is always loading.
    const entry = { blankPage, limit: undefined, grace: undefined, loads: new Set(this._loading.keys()) };
    entry.limit = setTimeout(() => this._blankDeferred(id), this.blank_defer_limit_ms);
    this._deferred.set(id, entry);
    if (this.blank_grace_ms > 0) {
      entry.grace = setTimeout(() => {
        entry.grace = undefined;
        this._blankIfLoaded(id);
      }, this.blank_grace_ms);
    } else {
      this._blankIfLoaded(id);
    }
  }

  // The page of a request's tab has opened its channel (manager.js).
  onPageConnected(id) {
    this._noteProgress(id, "connected");
  }

  _noteProgress(id, step) {
    const loading = this._loading.get(id);
    if (!loading) return;
    loading[step] = true;
    if (loading.complete && loading.connected) this._noteLoaded(id);
  }

  // The page in tab `loaded` is set up, or it is no longer a request's.
  _noteLoaded(loaded) {
    if (!this._loading.delete(loaded)) return;
    for (const [id, entry] of [...this._deferred]) {
      if (entry.loads.delete(loaded)) this._blankIfLoaded(id);
    }
  }

  _blankIfLoaded(id) {
    const entry = this._deferred.get(id);
    if (entry && entry.grace === undefined && entry.loads.size === 0) this._blankDeferred(id);
  }

  _blankDeferred(id) {
    const entry = this._deferred.get(id);
    if (!entry) return;
    this._deferred.delete(id);
    clearTimeout(entry.limit);
    clearTimeout(entry.grace);
    this._blank(id, entry.blankPage);
  }

  async _blank(id, blankPage) {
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
    this._tabs.delete(id);
    this._used.delete(id);
    this._noteLoaded(id);
    const deferred = this._deferred.get(id);
    if (deferred) {
      clearTimeout(deferred.limit);
      clearTimeout(deferred.grace);
      this._deferred.delete(id);
    }
    const at = this._idle.indexOf(id);
    if (at >= 0) this._idle.splice(at, 1);
    const reset = this._resetting.get(id);
    if (reset) {
      clearTimeout(reset.limit);
      this._resetting.delete(id);
      // A request that waited for this tab gets another.
      this._topUp();
    }
  }

  // From the browser's tab-update events: a tab on its way back shows its
  // blank page when that page has finished loading.
  onTabUpdated(id, change, record) {
    if (change.status === "complete") this._noteProgress(id, "complete");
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
    this._used.add(id);
    const taken = this._give(id);
    this._log(`Tab ${id}: blank again, ${taken ? "to a waiting request" : "idle"}`);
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
