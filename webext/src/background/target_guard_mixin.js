// In HTTP server mode, pages may not reach the host's own or its local
// networks: every request a page makes (the document, each redirect, frames,
// sub-resources, fetches, a scripted navigation) is checked before it goes
// out, against the address it is written with or every address its name
// resolves to. The terminal mode and the one-shot dump are left alone.
//
// DNS rebinding: the name is resolved through Firefox's own resolver and
// cache (dns.resolve without bypass_cache), so the connection that follows
// normally uses the very answer that was checked. Should it not (the cache
// entry expired in between), the address the response really came from
// (details.ip) is checked again when its headers arrive and when it starts;
// a refused one cancels it where the browser still lets us, and in any case
// the page's request is answered 403 and its tab closed, so nothing that
// came from that address can reach the reply.
import { serviceReplyBody } from "./load_failure_mixin.js";
import { isLocalhostName, parseAddress, parseRanges, refusedAddress } from "./private_targets.js";

export const REFUSED_STATUS = 403;
export const REFUSED_TEXT =
  "Vantle will not render this page: its address is on a private or local network, " +
  "which this service is not allowed to reach.\n";

export const TargetGuardMixin = (Base) =>
  class extends Base {
    // Once, however often the configuration comes.
    _addPrivateTargetGuard() {
      if (this._is_guard_installed) return;
      this._is_guard_installed = true;
      const filter = { urls: ["<all_urls>"] };
      browser.webRequest.onBeforeRequest.addListener((d) => this._guardRequest(d), filter, ["blocking"]);
      browser.webRequest.onHeadersReceived.addListener((d) => this._guardResponse(d), filter, ["blocking"]);
      browser.webRequest.onResponseStarted.addListener((d) => this._guardResponse(d), filter);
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

    _isGuarded(details) {
      // A dump's pages are the user's own choice, as in the terminal mode.
      if (!this._is_raw_text_mode || this._is_dump) return false;
      // Our own connection to the terminal program, from the background page.
      const own = typeof browser.runtime.getURL === "function" ? browser.runtime.getURL("") : "moz-extension://";
      const origin = details.originUrl || details.documentUrl || "";
      if (details.tabId === -1 && origin.startsWith(own)) return false;
      let url;
      try {
        url = new URL(details.url);
      } catch {
        return false;
      }
      return ["http:", "https:", "ws:", "wss:"].includes(url.protocol);
    }

    // Resolves to {} or { cancel: true }.
    async _guardRequest(details) {
      if (!this._isGuarded(details)) return {};
      const host = new URL(details.url).hostname;
      let reason = null;
      if (parseAddress(host)) {
        reason = refusedAddress(host, this._allowedPrivateRanges());
      } else if (isLocalhostName(host)) {
        // Either loopback address may be the one the browser connects to.
        const ranges = this._allowedPrivateRanges();
        reason = refusedAddress("127.0.0.1", ranges) || refusedAddress("::1", ranges);
      } else {
        let addresses = [];
        try {
          ({ addresses } = await browser.dns.resolve(host));
        } catch (error) {
          // The browser's own look-up fails the same way; its answer, should
          // one come, is checked again when the response starts.
          return {};
        }
        const ranges = this._allowedPrivateRanges();
        for (const address of addresses || []) {
          reason = refusedAddress(address, ranges);
          if (reason) break;
        }
      }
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
