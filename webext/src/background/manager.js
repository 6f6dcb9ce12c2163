// The background hub: the WebSocket to the terminal program, the registry of
// browser tabs, the relay between them, and the frame request heartbeat.
import { mixins } from "../utils/index.js";
import { DEFAULT_TERMINAL_URL, readTerminalURL } from "./bridge_address.js";
import { BackgroundCommonMixin } from "./common_mixin.js";
import { BackgroundDimensions } from "./dimensions.js";
import { DumpMixin } from "./dump_mixin.js";
import { LoadFailureMixin } from "./load_failure_mixin.js";
import { POOL_WINDOW_TYPE, RawTextTabPool } from "./raw_text_pool.js";
import { Tab } from "./tab.js";
import { TargetGuardMixin } from "./target_guard_mixin.js";
import { TTYCommandsMixin } from "./tty_commands_mixin.js";

export const TERMINAL_URL = DEFAULT_TERMINAL_URL;
const POLL_INTERVAL_MS = 100;
// While nothing happens (no message from the terminal, no tab event, no page
// load for BUSY_MS) the registry is refreshed only this often: listing every
// tab ten times a second costs the browser about 2 % of a core on a page
// that stands still. The HTTP service always polls at the slow rate: its
// tabs enter the registry when a request takes them, and nothing of it reads
// the titles the poll keeps current, while the listing of every window,
// ten times a second, was the largest single cost of the browser's main
// process under a stream of requests.
const IDLE_POLL_INTERVAL_MS = 1000;
const BUSY_MS = 2000;
const DEFAULT_FRAME_RATE_MS = 250;
// After a failed attempt, wait before the next so a missing terminal does not
// spin the browser; after a live connection closes, reconnect at once.
const RETRY_DELAY_MS = 100;
// Which tab changes each onUpdated listener hears. Unfiltered, the browser's
// main process describes every tab anew for each listener on every change
// (title, icon, status, each twice a request with the pooled tab's blank
// page): work on the thread that all concurrent requests' navigations share.
const REGISTRY_CHANGES = { properties: ["status", "title", "url"] };
const LOAD_STATUS_CHANGES = { properties: ["status"] };
// The user's windows, and the HTTP service's pool windows.
const POLLED_WINDOW_TYPES = ["normal", POOL_WINDOW_TYPE];
const TAB_KEYS = ["id", "title", "url", "active", "request_id", "raw_text_mode_type", "start_time"];

export class BackgroundManager extends mixins(
  BackgroundCommonMixin,
  TTYCommandsMixin,
  TargetGuardMixin,
  LoadFailureMixin,
  DumpMixin,
) {
  // Without `url`, the address comes from the file Vantle puts into the
  // archive (bridge_address.js).
  constructor({ WebSocketClass = globalThis.WebSocket, url, start = true } = {}) {
    super();
    this.dimensions = new BackgroundDimensions();
    this.tabs = {};
    this.active_tab_id = null;
    this.terminal = undefined;
    this.config = undefined;
    this._is_initial_window_size_pending = true;
    this._is_connected_to_browser_dom = false;
    this._is_raw_text_mode = false;
    // A one-shot dump (set with the raw text mode, from the configuration).
    this._is_dump = false;
    this._is_using_mobile_user_agent = false;
    this._browser_listeners_installed = false;
    this._WebSocketClass = WebSocketClass;
    // The tab poll's time; tests stand in their own.
    this._poll_clock = {
      now: () => Date.now(),
      setTimeout: (fn, ms) => setTimeout(fn, ms),
      clearTimeout: (id) => clearTimeout(id),
    };
    this._url = url || (start ? undefined : TERMINAL_URL);
    this._is_started = start;
    this._frame_loop = undefined;
    this.raw_text_pool = new RawTextTabPool({
      windowSize: () => this.dimensions.windowSize(),
      log: (...items) => this.log(...items),
    });
    // The private-target guard is installed when the configuration turns
    // the HTTP service on (tty_commands_mixin.js): its listeners block every
    // request of the browser, and in the terminal they have nothing to do.
    if (start) {
      this._addUserAgentListener();
      this._addWebRequestListener();
      this._addLoadFailureListeners();
      if (this._url) {
        this._connectToTerminal();
      } else {
        // Nothing can be logged before the connection: the notes wait for it.
        const notes = [];
        readTerminalURL({ getURL: (path) => browser.runtime.getURL(path), log: (note) => notes.push(note) }).then(
          (found) => {
            this._url = found;
            this._early_notes = notes;
            this._connectToTerminal();
          },
        );
      }
    }
  }

  _connectToTerminal() {
    const socket = new this._WebSocketClass(this._url);
    let opened = false;
    this.terminal = socket;
    socket.addEventListener("open", () => {
      opened = true;
      this._onTerminalOpen(socket);
    });
    socket.addEventListener("close", () => {
      if (this.terminal !== socket) return;
      setTimeout(() => this._connectToTerminal(), opened ? 0 : RETRY_DELAY_MS);
    });
  }

  _onTerminalOpen(socket) {
    this.log("Webextension connected to the terminal's websocket server");
    for (const note of this._early_notes || []) this.log(note);
    this._early_notes = [];
    this.dimensions.terminal = socket;
    for (const tab of Object.values(this.tabs)) tab.terminal = socket;
    this.log("Starting to listen to TTY");
    socket.addEventListener("message", (event) => {
      const message = typeof event.data === "string" ? event.data : String(event.data);
      this.log("Message from terminal: " + message);
      this._noteActivity();
      this.handleTerminalMessage(message);
    });
    if (!this._is_connected_to_browser_dom) {
      this._addBrowserListeners();
      return;
    }
    this.log("Attempting to resend browser state to terminal...");
    const current = this.currentTab();
    if (current) current.sendStateToTerminal();
    if (!this._is_raw_text_mode) this.sendToCurrentTab("/rebuild_text");
  }

  // Installed once, however often the terminal reconnects.
  _addBrowserListeners() {
    if (this._browser_listeners_installed) return;
    this._browser_listeners_installed = true;
    browser.runtime.onMessage.addListener((message, sender) => {
      this._noteActivity();
      return this._onRegister(message, sender);
    });
    this._startPolling();
    browser.runtime.onConnect.addListener((channel) => {
      this._noteActivity();
      this._onChannelOpen(channel);
    });
    browser.tabs.onActivated.addListener((info) => {
      this._noteActivity();
      this.log(`Tab ${info.tabId} received new focus`);
      this.active_tab_id = info.tabId;
    });
    if (browser.tabs.onCreated) browser.tabs.onCreated.addListener(() => this._noteActivity());
    // Tabs closed by the browser would otherwise stay in the registry for the
    // life of a long-running HTTP service.
    if (browser.tabs.onRemoved) {
      browser.tabs.onRemoved.addListener((id) => {
        delete this.tabs[id];
        this.raw_text_pool.forget(id);
        if (this._lookups_ahead) this._lookups_ahead.delete(id);
      });
    }
    if (browser.tabs.onUpdated) {
      // Only signs that the registry is about to change: the poll reads it.
      // The terminal's alone (see _dropTerminalListeners).
      if (!this._is_raw_text_mode) {
        this._registry_listener = () => this._noteActivity();
        browser.tabs.onUpdated.addListener(this._registry_listener, REGISTRY_CHANGES);
      }
      // One listener for every use of a tab's load status: the browser
      // describes the tab anew for each listener it tells.
      const status = (id, change, record) => this._onTabStatus(id, change, record);
      browser.tabs.onUpdated.addListener(status, LOAD_STATUS_CHANGES);
    }
  }

  // The failure check first: it hands a failed tab back to the pool only
  // after the pool has heard this report.
  _onTabStatus(id, change, record) {
    this._checkLoadWithoutRequest(id, change, record);
    this.raw_text_pool.onTabUpdated(id, change, record);
  }

  // The raw-text modes have no status line and no fast registry poll: the
  // listeners that feed them would only cost every navigation an event.
  _dropTerminalListeners() {
    if (this._registry_listener) browser.tabs.onUpdated.removeListener(this._registry_listener);
    if (this._status_line_listener) browser.webRequest.onBeforeRequest.removeListener(this._status_line_listener);
    this._registry_listener = undefined;
    this._status_line_listener = undefined;
  }

  _onRegister(message, sender) {
    if (message !== "/register" || !sender || !sender.tab) return undefined;
    const record = sender.tab;
    this.log(`Tab ${record.id} (${record.title}) registered with background process`);
    this._acknowledgeTab(record).notePhase("registered");
    return Promise.resolve(record);
  }

  _acknowledgeTab(record) {
    const tab = this._applyUpdates(record);
    tab._is_raw_text_mode = this._is_raw_text_mode;
    tab.postDOMLoadInit(this.terminal, this.dimensions);
    return tab;
  }

  _applyUpdates(record) {
    let tab = this.tabs[record.id];
    if (!tab) {
      tab = new Tab(record.id);
      tab.terminal = this.terminal;
      tab.dimensions = this.dimensions;
      this.tabs[record.id] = tab;
    }
    for (const key of TAB_KEYS) {
      if (Object.prototype.hasOwnProperty.call(record, key)) tab[key] = record[key];
    }
    if (record.active === true) this.active_tab_id = tab.id;
    return tab;
  }

  _startPolling() {
    this._last_activity = this._poll_clock.now();
    this._schedulePoll(POLL_INTERVAL_MS);
  }

  _schedulePoll(delay) {
    const clock = this._poll_clock;
    this._poll_due = clock.now() + delay;
    this._poll_timer = clock.setTimeout(() => {
      this._poll_timer = undefined;
      this._pollTabs();
      const busy = !this._is_raw_text_mode && clock.now() - this._last_activity < BUSY_MS;
      this._schedulePoll(busy ? POLL_INTERVAL_MS : IDLE_POLL_INTERVAL_MS);
    }, delay);
  }

  // Something happened: back to the fast poll, at once if a slow one is due.
  _noteActivity() {
    const clock = this._poll_clock;
    this._last_activity = clock.now();
    if (this._is_raw_text_mode) return;
    if (this._poll_timer !== undefined && this._poll_due - clock.now() > POLL_INTERVAL_MS) {
      clock.clearTimeout(this._poll_timer);
      this._schedulePoll(POLL_INTERVAL_MS);
    }
  }

  async _pollTabs() {
    let windows;
    try {
      windows = await browser.windows.getAll({ populate: true, windowTypes: POLLED_WINDOW_TYPES });
    } catch (error) {
      this.log("Error: " + error);
      return;
    }
    for (const window of windows) {
      for (const record of window.tabs || []) {
        const tab = this._applyUpdates(record);
        tab.ensureConnectionToBackground(record);
      }
    }
  }

  _onChannelOpen(channel) {
    this.log(`Tab ${channel.name} connected for communication with background process`);
    const id = parseInt(channel.name, 10);
    const tab = this.tabs[id] || this._applyUpdates({ id });
    tab.notePhase("connected");
    tab.postConnectionInit(channel, this.config);
    this.raw_text_pool.onPageConnected(id);
    if (!this._is_connected_to_browser_dom) {
      this._startFrameRequestLoop();
      this._is_connected_to_browser_dom = true;
    }
  }

  _startFrameRequestLoop() {
    const configured = this.config && this.config.tty ? this.config.tty.small_pixel_frame_rate : undefined;
    const interval = Number.isFinite(configured) && configured > 0 ? configured : DEFAULT_FRAME_RATE_MS;
    this.log(`BACKGROUND: Frame loop starting at ${interval}ms intervals`);
    this._frame_loop = setInterval(() => this._frameTick(), interval);
  }

  _frameTick() {
    if (this._is_initial_window_size_pending) {
      this.dimensions.resizeBrowserWindow();
      this._is_initial_window_size_pending = false;
    }
    if (this._isAbleToRequestFrame()) this.sendToCurrentTab("/request_frame");
  }

  _isAbleToRequestFrame() {
    if (this._is_raw_text_mode) return false;
    const tty = this.dimensions.tty;
    if (!tty.width || !tty.height) {
      this.log("Not sending frame to TTY without TTY size");
      return false;
    }
    const current = this.currentTab();
    if (!current) {
      this.log("No active tab, so not requesting a frame");
      return false;
    }
    if (!current.channel) {
      this.log(`Active tab ${this.active_tab_id} does not have a channel, so not requesting a frame`);
      return false;
    }
    return true;
  }

  // Not blocking: it only reports, and a blocking listener holds every
  // request of the browser until the background has answered it. Documents
  // only: each request heard is described and sent over by the browser's
  // main process, for every image and script of every page too.
  _addWebRequestListener() {
    this._status_line_listener = (details) => {
      if (details.type === "main_frame") {
        this._noteActivity();
        const current = this.currentTab();
        if (current) current.updateStatus("info", "Loading " + details.url);
      }
      return {};
    };
    browser.webRequest.onBeforeRequest.addListener(this._status_line_listener, {
      urls: ["*://*/*"],
      types: ["main_frame"],
    });
  }

  // Blocking, so installed only while the mobile user agent is on.
  _addUserAgentListener() {
    this._user_agent_listener = (details) => this._userAgentHeaders(details);
    this._updateUserAgentListener();
  }

  _updateUserAgentListener() {
    const listener = this._user_agent_listener;
    if (!listener) return;
    const event = browser.webRequest.onBeforeSendHeaders;
    const installed = event.hasListener(listener);
    if (this._is_using_mobile_user_agent && !installed) {
      event.addListener(listener, { urls: ["*://*/*"] }, ["blocking", "requestHeaders"]);
    } else if (!this._is_using_mobile_user_agent && installed) {
      event.removeListener(listener);
    }
  }

  _userAgentHeaders(details) {
    if (!this._is_using_mobile_user_agent) return {};
    const agent = this.config ? this.config.mobile_user_agent : undefined;
    for (const header of details.requestHeaders) {
      if (header.name.toLowerCase() === "user-agent") header.value = agent;
    }
    return { requestHeaders: details.requestHeaders };
  }
}
