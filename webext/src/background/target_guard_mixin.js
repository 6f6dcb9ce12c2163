// In HTTP server mode, pages may not reach the host's own or its local
// networks: every request a page makes (the document, each redirect, frames,
// sub-resources, fetches, a scripted navigation) is checked before it goes
// out, against the address it is written with or every address its name
// resolves to. The terminal mode and the one-shot dump are left alone.
//
// DNS rebinding: the name is resolved through Firefox's own resolver and
// cache (dns.resolve without bypass_cache), so the connection that follows
// normally uses the very answer that was checked. A request's own document
// has its name looked up as its navigation is asked for (lookUpAhead), so
// the answer is in when the browser asks about the document, instead of a
// look-up of its own through the browser's main process while that process
// is busy with the navigation; it is used for that one document only.
// Should the connection not use the answer checked (the cache entry expired
// in between), the address the response really came from (details.ip) is
// checked again when its headers arrive and when it starts; a refused one
// cancels it where the browser still lets us, and in any case the page's
// request is answered 403 and its tab closed, so nothing that came from
// that address can reach the reply.
import { serviceReplyBody } from "./load_failure_mixin.js";
import { isLocalhostName, parseAddress, parseRanges, refusedAddress } from "./private_targets.js";

export const REFUSED_STATUS = 403;
export const REFUSED_TEXT =
  "Vantle will not render this page: its address is on a private or local network, " +
  "which this service is not allowed to reach.\n";

// A look-up made as the navigation was asked for serves its document only
// this soon after; later, the document's name is looked up again.
export const LOOKUP_AHEAD_LIMIT_MS = 2000;

// How long the first request waits for the browser to take the setting
// that stops its speculative connections.
export const SETTING_WAIT_LIMIT_MS = 2000;

export const TargetGuardMixin = (Base) =>
  class extends Base {
    // Once, however often the configuration comes.
    _addPrivateTargetGuard() {
      if (this._is_guard_installed) return;
      this._is_guard_installed = true;
      // Tab id -> { host, started, lookup, answer }: its document's name,
      // looked up ahead.
      this._lookups_ahead = new Map();
      const filter = { urls: ["<all_urls>"] };
      browser.webRequest.onBeforeRequest.addListener((d) => this._guardRequest(d), filter, ["blocking"]);
      browser.webRequest.onHeadersReceived.addListener((d) => this._guardResponse(d), filter, ["blocking"]);
      browser.webRequest.onResponseStarted.addListener((d) => this._guardResponse(d), filter);
    }

    // The service's browser connects to no page's host ahead of its request
    // (a navigation's speculative connection, a page's preconnect, its DNS
    // prefetch): such a connection would reach the host before the checks
    // below. Resolves once the browser has it, whatever the answer, or after
    // SETTING_WAIT_LIMIT_MS: a browser that never answers must not hold
    // every request (the launch's preferences say the same, a moment later).
    _closeSpeculativeConnections() {
      if (!this._speculation_closed) {
        const setting = this._predictionSetting();
        this._speculation_closed = setting
          ? new Promise((resolve) => {
              const timer = setTimeout(() => {
                this.log("The browser did not answer the speculative-connections setting; requests go on");
                resolve();
              }, this.setting_wait_limit_ms ?? SETTING_WAIT_LIMIT_MS);
              const done = () => {
                clearTimeout(timer);
                resolve();
              };
              setting.set({ value: false }).then(done, (error) => {
                this.log(`Could not turn the browser's speculative connections off: ${error}`);
                done();
              });
            })
          : Promise.resolve();
      }
      return this._speculation_closed;
    }

    // The setting is kept in the profile while the extension runs; a
    // service that was killed leaves it there, so the terminal and the dump
    // give the browser its own value back.
    _restoreSpeculativeConnections() {
      if (this._speculation_restored) return;
      this._speculation_restored = true;
      const setting = this._predictionSetting();
      if (!setting || typeof setting.clear !== "function") return;
      Promise.resolve(setting.clear({})).catch((error) =>
        this.log(`Could not give the browser its speculative-connections setting back: ${error}`),
      );
    }

    _predictionSetting() {
      const privacy = browser.privacy;
      return (privacy && privacy.network && privacy.network.networkPredictionEnabled) || null;
    }

    _allowedPrivateRanges() {
      const config = this.config;
      if (this._allowed_for_config !== config) {
        const list = config && config["http-server"] ? config["http-server"]["allowed-private-targets"] : [];
        const { ranges, bad } = parseRanges(list);
        for (const entry of bad) this.log(`Ignoring allowed-private-targets entry that is not an address: ${entry}`);
        this._allowed_ranges = ranges;
        this._allowed_for_config = config;
      }
      return this._allowed_ranges;
    }

    // The request's address when the guard checks it, or null.
    _guardedURL(details) {
      // A dump's pages are the user's own choice, as in the terminal mode.
      if (!this._is_raw_text_mode || this._is_dump) return null;
      // Our own connection to the terminal program, from the background page.
      if (this._own_origin === undefined) {
        this._own_origin =
          typeof browser.runtime.getURL === "function" ? browser.runtime.getURL("") : "moz-extension://";
      }
      const own = this._own_origin;
      const origin = details.originUrl || details.documentUrl || "";
      if (details.tabId === -1 && origin.startsWith(own)) return null;
      let url;
      try {
        url = new URL(details.url);
      } catch {
        return null;
      }
      return ["http:", "https:", "ws:", "wss:"].includes(url.protocol) ? url : null;
    }

    _isGuarded(details) {
      return this._guardedURL(details) !== null;
    }

    // Called as tab `tabId` is asked to load `address` for a request: its
    // name is looked up now, for its document's check. Addresses and
    // localhost names need no look-up.
    lookUpAhead(tabId, address) {
      if (!this._lookups_ahead) return;
      this._lookups_ahead.delete(tabId);
      const url = this._guardedURL({ url: address, tabId });
      if (!url || parseAddress(url.hostname) || isLocalhostName(url.hostname)) return;
      const entry = { host: url.hostname, started: Date.now(), lookup: undefined, answer: undefined };
      entry.lookup = this._lookUp(url.hostname).then((answer) => (entry.answer = answer));
      this._lookups_ahead.set(tabId, entry);
    }

    // { addresses } through the browser's resolver and its cache, or
    // { failed: true }; never rejects.
    _lookUp(host) {
      let pending;
      try {
        pending = browser.dns.resolve(host);
      } catch (error) {
        pending = Promise.reject(error);
      }
      return Promise.resolve(pending).then(
        (result) => ({ addresses: (result && result.addresses) || [] }),
        () => ({ failed: true }),
      );
    }

    // The look-up made ahead for this very document, taken once; undefined
    // for any other request.
    _lookupAheadFor(details, host) {
      if (details.type !== "main_frame" || !this._lookups_ahead) return undefined;
      const entry = this._lookups_ahead.get(details.tabId);
      if (!entry) return undefined;
      this._lookups_ahead.delete(details.tabId);
      if (entry.host !== host || Date.now() - entry.started > LOOKUP_AHEAD_LIMIT_MS) return undefined;
      return entry;
    }

    // {} or { cancel: true }; a promise of one only while a name is being
    // looked up. Addresses and localhost names are answered at once: the
    // request waits for this answer, and the browser's main process takes
    // it up as soon as it comes.
    _guardRequest(details) {
      const url = this._guardedURL(details);
      if (!url) return {};
      const host = url.hostname;
      if (parseAddress(host)) return this._verdict(details, refusedAddress(host, this._allowedPrivateRanges()));
      if (isLocalhostName(host)) {
        // Either loopback address may be the one the browser connects to.
        const ranges = this._allowedPrivateRanges();
        return this._verdict(details, refusedAddress("127.0.0.1", ranges) || refusedAddress("::1", ranges));
      }
      const ahead = this._lookupAheadFor(details, host);
      if (ahead && ahead.answer) return this._verdictOnLookup(details, ahead.answer);
      const lookup = ahead ? ahead.lookup : this._lookUp(host);
      return lookup.then((answer) => this._verdictOnLookup(details, answer));
    }

    _verdictOnLookup(details, answer) {
      // A failed look-up: the browser's own fails the same way; its answer,
      // should one come, is checked again when the response starts.
      if (answer.failed) return {};
      const ranges = this._allowedPrivateRanges();
      let reason = null;
      for (const address of answer.addresses) {
        reason = refusedAddress(address, ranges);
        if (reason) break;
      }
      return this._verdict(details, reason);
    }

    _verdict(details, reason) {
      if (!reason) return {};
      this._refuse(details, reason);
      return { cancel: true };
    }

    _guardResponse(details) {
      if (!details.ip || !this._isGuarded(details)) return {};
      // Through a proxy (firefox.preferences may set one, often on loopback)
      // the address is the proxy's, not the target's.
      if (details.proxyInfo && details.proxyInfo.type !== "direct") return {};
      const reason = refusedAddress(details.ip, this._allowedPrivateRanges());
      if (!reason) return {};
      // The address changed between the check and the connection; whatever
      // the tab holds now may come from it.
      this._refuse(details, reason, true);
      return { cancel: true };
    }

    _refuse(details, reason, always = false) {
      this.log(`Refused a request to a ${reason} address: ${details.url} (${details.type}, tab ${details.tabId})`);
      const tab = this.tabs[details.tabId];
      if (!tab || !tab.request_id) return;
      // A refused image or frame is only left out; a refused page is the answer.
      if (details.type !== "main_frame" && !always) return;
      const requestId = tab.request_id;
      tab.request_id = undefined;
      const body = serviceReplyBody(tab.raw_text_mode_type, REFUSED_TEXT);
      const payload = { body, status: REFUSED_STATUS, page_load_duration: 0, parsing_duration: 0 };
      this.sendRawTextReply(requestId, payload);
      tab.closeAfterReply();
    }
  };
