// Commands from the terminal program, performed in the browser.
import { rebuildArgsToSingleArg } from "../utils/index.js";
import { setLoggingFromConfig } from "./common_mixin.js";
import { getURLfromUserInput, HELP_ADDRESS, HELP_PAGE } from "./url.js";

// Tabs opened for the HTTP service that never answer are closed after this.
export const RAW_TEXT_TAB_TIMEOUT_MS = 60000;
const DATA_URI_PREFIX = /^data:image\/\w+;base64,/;
const ALT = 4;

export const TTYCommandsMixin = (Base) =>
  class extends Base {
    handleTerminalMessage(message) {
      const parts = message.split(",");
      const rest = () => rebuildArgsToSingleArg(parts);
      switch (parts[0]) {
        case "/config":
          this._loadConfig(rest());
          break;
        case "/tab_command":
          this.sendToCurrentTab(message.slice("/tab_command,".length));
          break;
        case "/tty_size":
          this._setTerminalSize(parts[1], parts[2]);
          break;
        case "/stdin":
          this._handleBackgroundKeyCommands(rest());
          this.sendToCurrentTab(message);
          break;
        case "/url_bar":
          this._loadInCurrentTab(this._getURLfromUserInput(rest()));
          break;
        case "/new_tab":
          this.createNewTab(rest());
          break;
        case "/switch_to_tab":
          this._switchToTab(parseInt(rest(), 10));
          break;
        case "/remove_tab":
          this._removeTab(parseInt(rest(), 10));
          break;
        case "/raw_text_request":
          this._rawTextRequest(parts[1], parts[2], parts.slice(3).join(","));
          break;
        default:
          break;
      }
    }

    _getURLfromUserInput(input) {
      if (input.trim() === HELP_ADDRESS) return browser.runtime.getURL(HELP_PAGE);
      const base = this.config ? this.config.default_search_engine_base : undefined;
      return getURLfromUserInput(input, base);
    }

    _loadConfig(json) {
      this.log(json);
      let config;
      try {
        config = JSON.parse(json);
      } catch (error) {
        this.log(`Undecodable configuration: ${error.message}`);
        return;
      }
      this.config = config;
      setLoggingFromConfig(config);
      const current = this.currentTab();
      if (current) current.sendGlobalConfig(config);
      for (const tab of Object.values(this.tabs)) {
        if (tab !== current && tab._needs_config) tab.sendGlobalConfig(config);
      }
      this.dimensions.setConfig(config);
      if (config["http-server-mode"] === true) {
        this._is_raw_text_mode = true;
        if (this._is_started) this._addPrivateTargetGuard();
        this._dropTerminalListeners();
        // A dump asks for its few pages at once and then quits: ready tabs
        // kept for later requests would only cost it their windows.
        this._is_dump = typeof config.dump === "string" && config.dump !== "";
        if (this._is_dump) {
          this._dump_tab_adopted = this._dump_tab_adopted || this._adoptStartupTab();
        } else {
          this._closeSpeculativeConnections();
          this.raw_text_pool.warm();
        }
        this.dimensions.assumeGridCell();
        const size = this.dimensions.raw_text_tty_size;
        this._setTerminalSize(size.width, size.height);
      }
      if (!this._is_raw_text_mode || this._is_dump) this._restoreSpeculativeConnections();
    }

    _setTerminalSize(width, height) {
      const w = parseInt(width, 10);
      const h = parseInt(height, 10);
      this.dimensions.setTTYSize(w, h);
      if (this.currentTab()) this.sendToCurrentTab(`/tty_size,${w},${h}`);
      this.log(`Requesting browser resize for new TTY dimensions: ${w}x${h}`);
      this.dimensions.resizeBrowserWindow();
    }

    _handleBackgroundKeyCommands(json) {
      let input;
      try {
        input = JSON.parse(json);
      } catch {
        return;
      }
      if (!input || input.mod !== ALT) return;
      if (input.char === "p") this._takeScreenshot();
      if (input.char === "u") this.toggleUserAgent();
    }

    async _takeScreenshot() {
      try {
        const uri = await browser.tabs.captureVisibleTab({ format: "jpeg" });
        this.sendToTerminal("/screenshot," + uri.replace(DATA_URI_PREFIX, ""));
      } catch (error) {
        this.log("Error taking screenshot: ", error);
      }
    }

    toggleUserAgent() {
      this._is_using_mobile_user_agent = !this._is_using_mobile_user_agent;
      this._updateUserAgentListener();
      const current = this.currentTab();
      if (!current) return;
      current.updateStatus(
        "info",
        this._is_using_mobile_user_agent ? "Mobile user agent active" : "Desktop user agent active",
      );
    }

    async _loadInCurrentTab(url) {
      const id = this.active_tab_id;
      try {
        await browser.tabs.update(id, { url });
        this.log(`Tab ${id} loaded: ${url}`);
      } catch (error) {
        this.log(`Error loading: ${url} \nError: ${error}`);
      }
    }

    // Opens the input as an address in a new, active tab.
    async createNewTab(input) {
      const url = this._getURLfromUserInput(input);
      let tab;
      try {
        tab = await browser.tabs.create({ url });
      } catch (error) {
        this.log("Error creating new tab: ", error);
        return undefined;
      }
      this.log("New tab created: ", tab);
      return tab;
    }

    async _switchToTab(id) {
      try {
        await browser.tabs.update(id, { active: true });
        this.log(`Switched to tab: ${id}`);
      } catch (error) {
        this.log(`Error switching to tab: ${error}`);
      }
    }

    _removeTab(id) {
      const tab = this.tabs[id];
      if (!tab) return;
      tab.remove();
      delete this.tabs[id];
    }

    // The tab (a ready one from the pool, or a new one on a blank page) is
    // given its request details before it loads the address, so its page
    // always starts with the right mode and request ID.
    async _rawTextRequest(requestId, mode, address) {
      const received = Date.now();
      const url = this._getURLfromUserInput(address);
      if (this._dump_tab_adopted) await this._dump_tab_adopted;
      const id = await this.raw_text_pool.acquire();
      if (id === undefined) return;
      const tab = this._acknowledgeTab({
        id,
        request_id: requestId,
        raw_text_mode_type: String(mode || "").toLowerCase(),
        start_time: Date.now(),
      });
      tab.onRawTextDone = (done) => this.raw_text_pool.release(done.id, () => done.blankPage());
      tab.raw_text_phases = { received, taken: Date.now() };
      setTimeout(() => {
        // By then the tab may be serving a later request.
        const current = this.tabs[id];
        if (current && current.request_id === requestId) {
          this.raw_text_pool.forget(id);
          this._removeTab(id);
        }
      }, this.raw_text_tab_timeout_ms ?? RAW_TEXT_TAB_TIMEOUT_MS);
      // The browser's settings first: no connection ahead of the guard.
      if (this._speculation_closed) await this._speculation_closed;
      // Its name is looked up while the browser starts the navigation.
      this.lookUpAhead(id, url);
      try {
        await browser.tabs.update(id, { url });
        tab.notePhase("navigated");
        this.log(`Tab ${id} loaded: ${url}`);
      } catch (error) {
        this.log(`Error loading: ${url} \nError: ${error}`);
      }
    }
  };
