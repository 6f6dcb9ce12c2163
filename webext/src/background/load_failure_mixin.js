// Pages that cannot be loaded, for the HTTP service and the one-shot dump:
// their request is answered as soon as the browser knows, with the address
// and the reason, instead of running into its time limit. For a refused
// connection, a name that does not resolve, a bad certificate or a port it
// bans, Firefox shows its own error page, where no content script runs, so
// the page itself would never answer.
//
// Only a failure before any response counts: once the server has answered,
// the browser shows what came and the page answers (or times out) as usual.
// The dump alone also fails a page that comes with an HTTP error status; the
// service renders such a page like any other.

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
  ["NS_ERROR_PORT_ACCESS_NOT_ALLOWED", "restricted port"],
  ["SEC_ERROR_", "TLS error"],
  ["SSL_ERROR_", "TLS error"],
  ["MOZILLA_PKIX_ERROR_", "TLS error"],
];

// The ports Firefox never connects to (the Fetch standard's "bad ports", as
// Firefox ESR's own list has them). For such an address the browser makes no
// request at all and goes straight to its error page: no web-request event
// tells of it, only the tab that completes without one.
export const BANNED_PORTS = new Set([
  1, 7, 9, 11, 13, 15, 17, 19, 20, 21, 22, 23, 25, 37, 42, 43, 53, 69, 77, 79, 87, 95, 101, 102, 103, 104, 109, 110,
  111, 113, 115, 117, 119, 123, 135, 137, 139, 143, 161, 179, 389, 427, 465, 512, 513, 514, 515, 526, 530, 531, 532,
  540, 548, 554, 556, 563, 587, 601, 636, 989, 990, 993, 995, 1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061,
  6000, 6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080,
]);

// A failed tab goes back to the pool when its load has ended, or after this.
export const LOAD_END_LIMIT_MS = 2000;

// The status of the reply for a page that never came: the service is the
// gateway to it. An HTTP error in a dump keeps its own.
export const LOAD_FAILURE_STATUS = 502;

// The one-line reason for a failed load of `url`, or null when it is no
// failure: a load that was stopped because another took its place
// (NS_BINDING_ABORTED, a scripted navigation or a download) is not the end
// of the page.
export function networkFailureReason(error, url = "") {
  const code = String(error || "");
  if (code === "" || code.startsWith("NS_BINDING_ABORTED") || code.startsWith("NS_BINDING_REDIRECTED")) return null;
  for (const [prefix, text] of NETWORK_REASONS) {
    if (code.startsWith(prefix)) return `${text} (${code})`;
  }
  // Certificate errors come as the browser's own sentence, not as a name.
  if (/certificate|\b(SSL|TLS)\b/i.test(code)) return `TLS error (${code})`;
  // A redirect to a banned port fails with a name that says nothing of it
  // (NS_ERROR_NET_ON_RECEIVING_FROM in Firefox ESR).
  return bannedPortReason(url) || `could not be loaded (${code})`;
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

// The reason for a web address on a port Firefox bans, or null.
export function bannedPortReason(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return null;
  }
  if (!["http:", "https:"].includes(url.protocol) || url.port === "") return null;
  const port = Number(url.port);
  return BANNED_PORTS.has(port) ? `port ${port} is restricted by the browser (NS_ERROR_PORT_ACCESS_NOT_ALLOWED)` : null;
}

function escapeHTML(text) {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;");
}

// A text of the service's own (a failure, a refusal) in the request's form:
// as it is for plain text, as a small page for the HTML and markup forms.
export function serviceReplyBody(mode, text) {
  if (mode !== "html" && mode !== "dom") return text;
  const first = text.split("\n")[0];
  return `<html><head><title>${escapeHTML(first)}</title></head><body><pre>${escapeHTML(text)}</pre></body></html>`;
}

// What the service answers for a page that could not be loaded.
export function loadFailureText(address, reason) {
  return `Vantle could not load ${address}: ${reason}.\n`;
}

export const LoadFailureMixin = (Base) =>
  class extends Base {
    constructor(...args) {
      super(...args);
      // Tab -> the request its document went out for; a WeakMap, so tabs
      // the registry forgets take their entry with them.
      this._document_requested = new WeakMap();
      // Web-request ids of documents whose server has answered; a redirect
      // is no answer, the request goes on under the same id.
      this._answered_documents = new Set();
      // Tab id -> its release, for failed tabs whose load has not ended yet.
      this._ending_loads = new Map();
    }

    _addLoadFailureListeners() {
      const filter = { urls: ["<all_urls>"], types: ["main_frame"] };
      browser.webRequest.onBeforeRequest.addListener((d) => {
        const tab = this.tabs[d.tabId];
        if (tab && tab.request_id) this._document_requested.set(tab, tab.request_id);
      }, filter);
      browser.webRequest.onHeadersReceived.addListener((d) => {
        this._answered_documents.add(d.requestId);
        if (this._is_dump) this._failLoad(d, httpFailureReason(d.statusCode, d.statusLine), d.statusCode);
      }, filter);
      const forget = (d) => this._answered_documents.delete(d.requestId);
      browser.webRequest.onBeforeRedirect.addListener(forget, filter);
      browser.webRequest.onCompleted.addListener(forget, filter);
      browser.webRequest.onErrorOccurred.addListener((d) => {
        const answered = this._answered_documents.delete(d.requestId);
        if (!answered) this._failLoad(d, networkFailureReason(d.error, d.url), LOAD_FAILURE_STATUS);
      }, filter);
    }

    // A raw-text tab that completes on a banned port's address without its
    // document ever going out shows the browser's error page. Called by the
    // manager's one listener of tabs' load status.
    _checkLoadWithoutRequest(id, change, record) {
      if (change.status !== "complete") return;
      const release = this._ending_loads.get(id);
      // After every listener of this report: the pool must not take it for
      // the blank page of a reset that is only starting now.
      if (release) setTimeout(release, 0);
      const tab = this.tabs[id];
      if (!tab || !tab.request_id || this._document_requested.get(tab) === tab.request_id) return;
      const url = (record && record.url) || change.url;
      if (this._failLoad({ tabId: id, url }, bannedPortReason(url), LOAD_FAILURE_STATUS)) {
        setTimeout(() => this._ending_loads.get(id)?.(), 0);
      }
    }

    // Answers the tab's request with the reason, once; true when it did.
    // The tab goes back to the pool rather than being closed: in a dump it
    // may be the browser's last, and the browser would end with it while
    // other pages are to come.
    _failLoad(details, reason, status) {
      if (!reason || !this._is_raw_text_mode) return false;
      const tab = this.tabs[details.tabId];
      if (!tab || !tab.request_id) return false;
      this.log(`Page of tab ${details.tabId} could not be loaded: ${details.url}: ${reason}`);
      const requestId = tab.request_id;
      // The dump writes "vantle: <address>: <reason>" itself.
      const body = this._is_dump
        ? reason
        : serviceReplyBody(tab.raw_text_mode_type, loadFailureText(details.url, reason));
      tab.clearRawTextRequest();
      this.sendRawTextReply(requestId, { body, status, page_load_duration: 0, parsing_duration: 0 });
      this._releaseWhenLoadEnds(tab.id);
      return true;
    }

    // The failed load still ends: the browser's error page, or, for a name
    // that did not resolve, the tab's old blank page, reports it complete. A
    // reset begun before that would take the report for its own blank page
    // and hand the tab on while the reset is still to come, and that reset
    // would then replace the next request's page.
    _releaseWhenLoadEnds(id) {
      const limit = setTimeout(() => release(), LOAD_END_LIMIT_MS);
      const release = () => {
        if (this._ending_loads.get(id) !== release) return;
        this._ending_loads.delete(id);
        clearTimeout(limit);
        this.raw_text_pool.release(id);
      };
      this._ending_loads.set(id, release);
    }
  };
