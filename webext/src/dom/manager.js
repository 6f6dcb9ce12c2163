// The page agent: one per document. It registers the page with the
// background script, opens the page's port (named by the tab id), takes the
// configuration and runs the page in TTY mode (frames for the terminal) or
// raw-text mode (one rendering for the HTTP service). Commands are in
// commands_mixin.js; frames come from the builders.
import { mixins } from "../utils/index.js";
import CommonMixin, { configModeType, isRawTextModeType, notePhase, pageFlags } from "./common_mixin.js";
import CommandsMixin from "./commands_mixin.js";
import PageDimensions from "./dimensions.js";
import { loadGridFonts } from "./graphics_builder.js";
import { scanFrontElements } from "./text_boxes.js";

// An earlier agent already rendered this document (the extension was
// reloaded into a live page): give the old one's traffic time to settle.
const REREGISTER_DELAY_MS = 100;

export default class DOMManager extends mixins(CommonMixin, CommandsMixin) {
  constructor({ window: win = globalThis.window, browser = globalThis.browser } = {}) {
    super();
    notePhase("agent");
    this.window = win;
    this.browser = browser;
    this.dimensions = new PageDimensions(win);
    this.channel = undefined;
    this.config = undefined;
    this.graphics_builder = undefined;
    this.text_builder = undefined;
    this.is_dom_loaded = false;
    this.is_page_finished_loading = false;
    this._is_interactive_mode = false;
    this._is_raw_text_mode = false;
    this._raw_mode_type = undefined;
    this._is_first_frame_finished = false;
    this._mousedown = false;
    this._load_duration = undefined;
    this._grid_fonts = loadGridFonts(this.document, (fn, ms) => this.window.setTimeout(fn, ms), () => this._now());
    // When the page's own load came (the page's clock, ms). Noted as it
    // happens: the agent's other listeners come with its channel, a round
    // trip to the background later, and the HTTP service's render delay
    // counts from the load, not from that reply.
    this._loaded_at = undefined;
    if (this.document.readyState === "complete") {
      this._loaded_at = this._now();
    } else {
      this.window.addEventListener("load", () => {
        if (this._loaded_at !== undefined) return;
        this._loaded_at = this._now();
        notePhase("load");
      });
    }
    // Registered as the script starts, not from a timer: the timer's turn
    // comes only when the parser yields, some 10 ms into a small page, and
    // the page's configuration (one round trip after the reply) is often
    // the last thing its text waits for once the page has loaded.
    if (this.dimensions.findMeasuringBox()) {
      this.window.setTimeout(() => this._registerWithBackground(), REREGISTER_DELAY_MS);
    } else {
      this._registerWithBackground();
    }
  }

  get document() {
    return this.window.document;
  }

  _now() {
    return this.window.performance.now();
  }

  // The page-wide flag that also quiets the builders' timing logs.
  get _is_first_frame_finished() {
    return pageFlags.is_first_frame_finished;
  }

  set _is_first_frame_finished(value) {
    pageFlags.is_first_frame_finished = value;
  }

  async _registerWithBackground() {
    let tab;
    notePhase("registering");
    try {
      tab = await this.browser.runtime.sendMessage("/register");
    } catch (error) {
      // No channel yet, so this goes nowhere; the page stays unregistered.
      this.logError(error);
      return;
    }
    if (!tab || tab.id === undefined || tab.id === null) {
      return;
    }
    notePhase("registered");
    // The extension may be going away under us (reloaded or removed).
    this._trap(() => this._postCommsInit(tab));
  }

  _postCommsInit(tab) {
    this.channel = this.browser.runtime.connect({ name: String(tab.id) });
    this.dimensions.channel = this.channel;
    notePhase("connected");
    this.log("Webextension postCommsInit()");
    this._sendTabInfo();
    this.sendMessage("/status,page_init");
    this._listenForBackgroundMessages();
    this._addWindowListeners();
  }

  _listenForBackgroundMessages() {
    const channel = this.channel;
    channel.onMessage.addListener((message) => {
      try {
        this._handleBackgroundMessage(message);
      } catch (error) {
        this.logError(error);
      }
    });
    if (channel.onDisconnect) {
      channel.onDisconnect.addListener(() => {
        if (this.channel === channel) {
          this.channel = undefined;
          this.dimensions.channel = undefined;
        }
      });
    }
  }

  // A document may already be past DOMContentLoaded or load by the time
  // the reply to "/register" comes back; its handlers still run, once.
  _addWindowListeners() {
    this.window.addEventListener("DOMContentLoaded", () => this._trap(() => this._onDOMLoaded()));
    this.window.addEventListener("load", () => this._trap(() => this._onPageLoaded()));
    this.window.addEventListener("unload", () => this.sendMessage("/status,window_unload"));
    this.window.addEventListener("error", (event) => this._onWindowError(event));
    // Signs that the pixels may change (frame_pacer.js): an image or a font
    // that arrives, or the page scrolling itself, brings no mutation.
    for (const type of ["scroll", "resize", "load"]) {
      this.window.addEventListener(type, () => this._noteChange(), { capture: true, passive: true });
    }
    const state = this.document.readyState;
    if (state === "interactive" || state === "complete") {
      this._trap(() => this._onDOMLoaded());
    }
    if (state === "complete") {
      this._trap(() => this._onPageLoaded());
    }
  }

  _onDOMLoaded() {
    if (this.is_dom_loaded) return;
    this.is_dom_loaded = true;
    this.log("DOM LOADED");
    this._findFrontElements();
    this._hideTextWhenReady();
  }

  _onPageLoaded() {
    if (this.is_page_finished_loading) return;
    this.is_page_finished_loading = true;
    notePhase("load");
    // The load itself, which may have come a while before this handler.
    const since = this._loaded_at === undefined ? 0 : Math.max(0, this._now() - this._loaded_at);
    this._load_duration = Date.now() - since;
    if (this.config && this.config.start_time !== undefined) {
      this.config.page_load_duration = this._load_duration - Number(this.config.start_time);
    }
    this.log("PAGE LOADED");
    this._runPageLoadWaiters();
  }

  _onWindowError(event) {
    if (event && event.error) {
      this.logError(event.error);
    } else {
      this.log(event && event.message ? event.message : "window error");
    }
  }

  // Fixed and sticky boxes stay as the page made them: the terminal shows
  // them where the browser draws them, in front of what they cover, and
  // after a scroll at their new place (see _handleScroll). Made absolute,
  // a fixed sidebar would be left behind at the top of the page, and a
  // sticky header taken out of the flow would lie over the heading that
  // follows it. Here they are only found, once: reading every element's
  // computed style is expensive. The HTTP service settles them for reading
  // when it starts (settleBoxesForText), so only a page known to be the
  // terminal's is scanned: at DOMContentLoaded, or when its configuration
  // comes after that. A page of the service often has its registration's
  // reply before its load, and a scan there, of no use to it, held back
  // its load event and with it the render delay.
  _findFrontElements() {
    if (!this.is_dom_loaded || !this._is_interactive_mode || !this.document.body) return;
    scanFrontElements(this.window);
  }

  // Called when the document is loaded and whenever new builders are made:
  // the text is hidden once both have happened. (Waiting on the two events
  // rather than polling keeps a page whose configuration is late idle.)
  // A page of the HTTP service keeps its text shown: nothing captures it
  // before its one build, which shows the text anyway, so hiding it would
  // only lay the page out twice more and start the render delay again.
  _hideTextWhenReady() {
    if (isRawTextModeType(configModeType(this.config))) return;
    if (this.is_dom_loaded && this.graphics_builder) {
      this.graphics_builder.hideText();
    }
  }
}
