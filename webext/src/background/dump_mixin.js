// What the one-shot dump (`vantle --dump URL...`) does beside the HTTP
// service's raw-text tabs, which it otherwise uses as they are:
//  - a page that cannot be loaded answers its request at once with the
//    reason, instead of running into its time limit. Firefox shows its own
//    error page for a refused connection, a name that does not resolve or a
//    bad certificate, and no content script runs there; a page that comes
//    with an error status would be rendered like any other;
//  - the tab Firefox opened at its start serves the first page: a new
//    window costs a start-up more than a second of the browser's time.
//
// The HTTP service keeps its own ways (the page rendered whatever its
// status, the time-out text otherwise), so none of this acts outside a dump.

// Firefox's error names, by prefix, and what a user reads for them.
const NETWORK_REASONS = [
  ["NS_ERROR_CONNECTION_REFUSED", "connection refused"],
  ["NS_ERROR_UNKNOWN_HOST", "host not found"],
  ["NS_ERROR_NET_TIMEOUT", "connection timed out"],
  ["NS_ERROR_NET_RESET", "connection reset"],
  ["NS_ERROR_NET_INTERRUPT", "connection interrupted"],
  ["NS_ERROR_OFFLINE", "the browser is offline"],
  ["NS_ERROR_UNKNOWN_PROXY_HOST", "proxy host not found"],
  ["NS_ERROR_PROXY_CONNECTION_REFUSED", "proxy refused the connection"],
  ["NS_ERROR_MALFORMED_URI", "not a valid address"],
  ["NS_ERROR_UNKNOWN_PROTOCOL", "not a web address"],
  ["SEC_ERROR_", "TLS error"],
  ["SSL_ERROR_", "TLS error"],
  ["MOZILLA_PKIX_ERROR_", "TLS error"],
];

// What the first tab of a fresh browser shows before it is given a page.
const BLANK_PAGES = ["about:blank", "about:home", "about:newtab"];

// Status of the reply for a page that never came; an HTTP error keeps its own.
export const NETWORK_FAILURE_STATUS = 502;

// The one-line reason for a failed load, or null when it is no failure: a
// load that was stopped because another took its place (NS_BINDING_ABORTED,
// a scripted navigation or a download) is not the end of the page.
export function networkFailureReason(error) {
  const code = String(error || "");
  if (code === "" || code.startsWith("NS_BINDING_ABORTED") || code.startsWith("NS_BINDING_REDIRECTED")) return null;
  for (const [prefix, text] of NETWORK_REASONS) {
    if (code.startsWith(prefix)) return `${text} (${code})`;
  }
  // Certificate errors come as the browser's own sentence, not as a name.
  if (/certificate|\b(SSL|TLS)\b/i.test(code)) return `TLS error (${code})`;
  return `could not be loaded (${code})`;
}

// "HTTP status 404 Not Found" for an error status (400 and above), null
// otherwise; the reason phrase is the server's, when its status line has one.
export function httpFailureReason(statusCode, statusLine) {
  if (!Number.isInteger(statusCode) || statusCode < 400) return null;
  const phrase = String(statusLine || "")
    .replace(/^\S+\s+\d+\s*/, "")
    .trim();
  return phrase ? `HTTP status ${statusCode} ${phrase}` : `HTTP status ${statusCode}`;
}

export const DumpMixin = (Base) =>
  class extends Base {
    _addLoadFailureListeners() {
      const filter = { urls: ["<all_urls>"], types: ["main_frame"] };
      browser.webRequest.onErrorOccurred.addListener((d) => {
        this._failLoad(d, networkFailureReason(d.error), NETWORK_FAILURE_STATUS);
      }, filter);
      browser.webRequest.onHeadersReceived.addListener((d) => {
        this._failLoad(d, httpFailureReason(d.statusCode, d.statusLine), d.statusCode);
      }, filter);
    }

    // Gives the pool the browser's first tab while it shows a blank page.
    // Resolves once done; requests wait for it (`_dump_tab_adopted`).
    async _adoptStartupTab() {
      let windows;
      try {
        windows = await browser.windows.getAll({ populate: true, windowTypes: ["normal"] });
      } catch (error) {
        this.log("Error: ", error);
        return;
      }
      const first = windows.length > 0 && windows[0].tabs ? windows[0].tabs[0] : undefined;
      if (first && BLANK_PAGES.includes(first.url)) this.raw_text_pool.adopt(first.id);
    }

    // Answers the tab's request with the reason, once. The tab goes back to
    // the pool rather than being closed: it may be the browser's last, and
    // the browser would end with it while other pages are still to come.
    _failLoad(details, reason, status) {
      if (!reason || !this._is_dump) return;
      const tab = this.tabs[details.tabId];
      if (!tab || !tab.request_id) return;
      this.log(`Page of tab ${details.tabId} could not be loaded: ${details.url}: ${reason}`);
      const requestId = tab.request_id;
      tab.clearRawTextRequest();
      const payload = { body: reason, status, page_load_duration: 0, parsing_duration: 0 };
      this.sendRawTextReply(requestId, payload);
      this.raw_text_pool.release(tab.id);
    }
  };
