// One browser tab as the background knows it: its state for the terminal,
// the channel to its content script, and its configuration.
import clone from "lodash/clone.js";
import { mixins } from "../utils/index.js";
import { BackgroundCommonMixin } from "./common_mixin.js";
import { TabCommandsMixin } from "./tab_commands_mixin.js";

const FIRST_RUN_TITLES = ["Firefox by default shares data to:", "Firefox Privacy Notice"];

// A web page whose content script never connects (it was loaded before the
// extension, or its script failed) is reloaded this many times, then the user
// is told on the status line.
export const MAX_RECOVERY_RELOADS = 2;
export const RECOVERY_WAIT_MS = 3000;
const RECOVERABLE_URL = /^(https?|file):/;

// A configuration sent to a tab without a channel is retried every 1 ms for
// this long, then given up: the tab gets it anyway when its page connects.
const CONFIG_RETRY_LIMIT_MS = 10000;

export class Tab extends mixins(BackgroundCommonMixin, TabCommandsMixin) {
  constructor(id) {
    super();
    this.id = id;
    this.title = undefined;
    this.url = undefined;
    this.active = undefined;
    this.raw_text_mode_type = "";
    this._is_raw_text_mode = false;
    this.page_state = undefined;
    this.status_message = undefined;
    this.channel = undefined;
    this.terminal = undefined;
    this.dimensions = undefined;
    this._needs_config = false;
    this._config_generation = 0;
    this._recovery = { since: undefined, reloads: 0, reported: false };
    // The request the open channel's page was given; only that page may
    // answer it.
    this._channel_request_id = undefined;
    // Set for tabs of the HTTP service: called once the tab's request is
    // answered, instead of closing the tab.
    this.onRawTextDone = undefined;
    // When the steps of the tab's current raw-text request happened (ms
    // since the epoch), for the log line of where its time went.
    this.raw_text_phases = undefined;
  }

  notePhase(name) {
    if (this.raw_text_phases && !(name in this.raw_text_phases)) this.raw_text_phases[name] = Date.now();
  }

  postDOMLoadInit(terminal, dimensions) {
    this.terminal = terminal;
    this.dimensions = dimensions;
    this._closeUnwantedStartupTabs();
  }

  postConnectionInit(channel, config) {
    this.channel = channel;
    this._channel_request_id = this.request_id;
    this._recovery = { since: undefined, reloads: this._recovery.reloads, reported: false };
    const tty = this.dimensions ? this.dimensions.tty : {};
    this.postToChannel(`/tty_size,${tty.width},${tty.height}`);
    channel.onMessage.addListener((message) => this.handleTabMessage(message, channel));
    channel.onDisconnect.addListener(() => {
      // A new page in this tab connects with a new channel.
      if (this.channel === channel) this.channel = undefined;
    });
    this.sendGlobalConfig(config);
  }

  // Posting on a port whose page has gone throws; such a message is lost.
  postToChannel(message) {
    try {
      this.channel.postMessage(message);
    } catch (error) {
      this.log(`Tab ${this.id} channel closed: ${error.message}`);
      this.channel = undefined;
    }
  }

  getStateObject() {
    const state = {};
    const put = (key, value) => {
      if (value !== undefined && value !== null) state[key] = value;
    };
    put("id", this.id);
    put("active", this.active);
    put("title", this.title);
    put("uri", this.url);
    put("page_state", this.page_state);
    put("status_message", this.status_message);
    return state;
  }

  // Only the terminal's screen shows a tab's state; the HTTP service and the
  // dump have no use for it, and a request's page would send five or six.
  sendStateToTerminal() {
    if (this._is_raw_text_mode) return;
    this.sendToTerminal("/tab_state," + JSON.stringify(this.getStateObject()));
  }

  updateStatus(state, message) {
    this.page_state = state;
    switch (state) {
      case "page_init":
        this.status_message = `Loading ${this.url}`;
        break;
      case "parsing_complete":
        this.status_message = "";
        break;
      case "window_unload":
        this.status_message = "Loading...";
        break;
      default:
        this.status_message = message;
    }
    this.sendStateToTerminal();
  }

  _calculateMode() {
    return this._is_raw_text_mode ? `raw_text_${this.raw_text_mode_type}` : "interactive";
  }

  sendGlobalConfig(config) {
    if (config === undefined) {
      // Sent when the terminal's configuration arrives.
      this._needs_config = true;
      return;
    }
    this._needs_config = false;
    const generation = ++this._config_generation;
    const started = Date.now();
    const attempt = () => {
      if (generation !== this._config_generation) return;
      if (!this.channel) {
        if (Date.now() - started < CONFIG_RETRY_LIMIT_MS) setTimeout(attempt, 1);
        return;
      }
      // Each tab gets its own copy: the mode word and start time are its own.
      const tabConfig = clone(config);
      tabConfig.http_server_mode_type = this._calculateMode();
      if (this.start_time !== undefined) tabConfig.start_time = this.start_time;
      this.postToChannel("/config," + JSON.stringify(tabConfig));
    };
    attempt();
  }

  _closeUnwantedStartupTabs() {
    if (typeof this.title !== "string") return;
    if (FIRST_RUN_TITLES.some((text) => this.title.includes(text))) {
      this.log("Removing Firefox startup page");
      this.remove();
    }
  }

  // Called on every registry poll with the browser's record of the tab.
  ensureConnectionToBackground(record, now = Date.now()) {
    if (this.channel || !record || record.status !== "complete") {
      this._recovery.since = undefined;
      return;
    }
    if (this._recovery.since === undefined) {
      this._recovery.since = now;
      return;
    }
    if (now - this._recovery.since < RECOVERY_WAIT_MS) return;
    this._recovery.since = undefined;
    const url = record.url || "";
    // Internal pages never get a page script; they are left alone.
    if (!RECOVERABLE_URL.test(url)) return;
    if (this._recovery.reloads < MAX_RECOVERY_RELOADS) {
      this._recovery.reloads += 1;
      this.log(`Tab ${this.id} has no page script after loading, reloading it`);
      browser.tabs.reload(this.id).catch((error) => this.log("Error reloading tab: ", error));
    } else if (!this._recovery.reported) {
      this._recovery.reported = true;
      this.updateStatus("info", `Vantle cannot show this page: ${url}`);
    }
  }

  // The tab is free for its next request: a late message of this page can
  // no longer answer anything.
  clearRawTextRequest() {
    this.raw_text_phases = undefined;
    this.request_id = undefined;
    this.raw_text_mode_type = "";
    this.start_time = undefined;
    this._channel_request_id = undefined;
  }

  // Asks the page to replace itself by a blank page (raw_text_pool.js says
  // why). Returns a promise of the page's channel closing, or nothing when
  // the page cannot be asked.
  blankPage() {
    const channel = this.channel;
    if (!channel) return undefined;
    const gone = new Promise((resolve) => channel.onDisconnect.addListener(() => resolve()));
    this.postToChannel("/blank_page");
    return this.channel === channel ? gone : undefined;
  }

  async remove() {
    try {
      await browser.tabs.remove(this.id);
      this.log(`Tab ${this.id} removed.`);
    } catch (error) {
      this.log(error);
    }
  }
}
