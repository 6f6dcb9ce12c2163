// The page agent's commands: what each message from the background script
// does, the two modes (TTY and raw text), frame scheduling, scrolling and
// the forwarded keys, clicks and input-box text.
import debounce from "lodash/debounce.js";
import { rebuildArgsToSingleArg } from "../utils/index.js";
import {
  configFlag,
  configModeType,
  configNumber,
  isRawTextModeType,
  notePhase,
  setLoggingFromConfig,
} from "./common_mixin.js";
import FramePacer from "./frame_pacer.js";
import GraphicsBuilder, { HIDE_TEXT_CLASS } from "./graphics_builder.js";
import TextBuilder from "./text_builder.js";
import { CHAR_WIDTH, CHAR_HEIGHT } from "./dimensions.js";
import { toWellFormed } from "./serialise_mixin.js";
import { frontElements, settleBoxesForText } from "./text_boxes.js";

const BLANK_PAGE = "about:blank";
const KEY_ENTER = 13;
const KEY_CTRL_R = 18;
const KEY_F6 = 284;
const BUTTON_NONE = 0;
const BUTTON_PRIMARY = 1;
const HALF_BLOCK = "\u2584";
// The second pass of big frames catches CSS transitions at their end state:
// they cannot be switched off without breaking many pages.
const SECOND_BIG_FRAMES_MS = 500;
const PRESS_TEXT_FRAME_MS = 500;
const MUTATION_DEBOUNCE_MS = 100;
const POLL_MS = 1;
// The big sub-frame reaches six views beyond the view; rebuild before the
// view leaves it.
const BIG_FRAME_SCROLL_VIEWS = 6 - 1;

// Fields in which Enter submits the form they belong to.
const IMPLICIT_SUBMISSION_FIELDS = new Set([
  "text",
  "search",
  "email",
  "url",
  "tel",
  "password",
  "date",
  "month",
  "week",
  "time",
  "datetime-local",
  "number",
]);

// Command word -> what the page agent does with the comma-split message.
// Arguments that may hold commas (JSON, addresses) are joined again.
const COMMANDS = {
  "/config": (agent, parts) => agent._handleConfig(rebuildArgsToSingleArg(parts)),
  "/request_frame": (agent) => agent._handleFrameRequest(),
  "/rebuild_text": (agent) => {
    if (agent._is_interactive_mode) agent.sendAllBigFrames();
  },
  "/scroll_status": (agent, parts) => agent._handleScroll(parts[1], parts[2]),
  "/tty_size": (agent, parts) => agent._handleTTYSize(parts[1], parts[2]),
  "/stdin": (agent, parts) => agent._handleUserInput(rebuildArgsToSingleArg(parts)),
  "/input_box": (agent, parts) => agent._handleInputBoxContent(rebuildArgsToSingleArg(parts)),
  "/url": (agent, parts) => {
    agent.window.location.href = rebuildArgsToSingleArg(parts);
  },
  "/history_back": (agent) => agent.window.history.back(),
  "/window_stop": (agent) => agent.window.stop(),
  "/blank_page": (agent) => agent._blankPage(),
};

function parseInteger(text) {
  const value = Number.parseInt(text, 10);
  return Number.isInteger(value) ? value : undefined;
}

export default (Base) =>
  class extends Base {
    _handleBackgroundMessage(message) {
      const parts = String(message).split(",");
      const handler = Object.hasOwn(COMMANDS, parts[0]) ? COMMANDS[parts[0]] : undefined;
      if (!handler) {
        this.log("Unknown command sent to tab", message);
        return;
      }
      handler(this, parts);
    }

    // 1. keep the configuration; 2. the user's style sheet; 3. new builders;
    // 4. start the mode. The style sheet and the TTY set-up need the body,
    // which a very early "/config" may arrive before: they wait for it.
    _handleConfig(json) {
      const parsed = JSON.parse(json);
      if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
        this.log("Ignoring a configuration that is not an object");
        return;
      }
      this.config = parsed;
      notePhase("config");
      setLoggingFromConfig(parsed);
      if (this._load_duration !== undefined && this.config.start_time !== undefined) {
        this.config.page_load_duration = this._load_duration - Number(this.config.start_time);
      }
      this.dimensions.channel = this.channel;
      this.graphics_builder = new GraphicsBuilder(this.channel, this.dimensions, this.config);
      this.text_builder = new TextBuilder(this.channel, this.dimensions, this.graphics_builder, this.config);
      this._hideTextWhenReady();
      const config = this.config;
      const mode = configModeType(config);
      if (isRawTextModeType(mode)) {
        // The HTTP service renders the page once it has loaded, by then with
        // its body. Waiting on the load event rather than looking every
        // millisecond keeps the clamped timers of a background tab out of
        // the reply's time.
        this._whenPageLoaded(() => {
          if (this.config !== config) return;
          this._injectCustomCSS();
          this._is_raw_text_mode = true;
          this._is_interactive_mode = false;
          this._raw_mode_type = mode;
          this._startRawTextMode();
        });
        return;
      }
      this._whenBodyExists(() => {
        // A newer configuration has taken over meanwhile.
        if (this.config !== config) return;
        this._injectCustomCSS();
        if (mode === "interactive") {
          this._is_raw_text_mode = false;
          this._is_interactive_mode = true;
          this._findFrontElements();
          this._setupTTYMode();
        }
      });
    }

    _whenBodyExists(action) {
      const attempt = () => {
        // A document that has finished parsing without a body (an image or
        // XML) never gets one: go on without.
        if (this.document.body || this.document.readyState !== "loading") {
          this._trap(action);
          return;
        }
        this.window.setTimeout(attempt, POLL_MS);
      };
      attempt();
    }

    _whenPageLoaded(action) {
      if (this.is_page_finished_loading) {
        this._trap(action);
        return;
      }
      this._page_load_waiters = [...(this._page_load_waiters || []), action];
    }

    // Called by the load event's handler.
    _runPageLoadWaiters() {
      const waiters = this._page_load_waiters || [];
      this._page_load_waiters = [];
      for (const action of waiters) this._trap(action);
    }

    _injectCustomCSS() {
      const body = this.document.body;
      if (!body) return;
      const style = this.document.createElement("style");
      style.textContent = String(this.config?.vantle?.custom_css ?? "");
      body.appendChild(style);
    }

    _setupTTYMode() {
      this._debouncedSmallTextFrame = debounce(() => this._trap(() => this.sendSmallTextFrame()), MUTATION_DEBOUNCE_MS, {
        leading: true,
      });
      if (this._mutation_observer) {
        this._mutation_observer.disconnect();
      }
      const target = this.document.body || this.document.documentElement;
      this._pacer = new FramePacer(configNumber(this.config, "tty.small_pixel_frame_rate", 250));
      this._mutation_observer = new this.window.MutationObserver((records) => {
        this._pacer.noteChange();
        for (const record of records) {
          this.log("!!MUTATION!!", record);
          this._debouncedSmallTextFrame();
        }
      });
      // Attribute changes (a class, a style) bring no text frame, but they
      // are a sign that the pixels may change.
      if (this._attribute_observer) {
        this._attribute_observer.disconnect();
      }
      this._attribute_observer = new this.window.MutationObserver(() => this._pacer.noteChange());
      if (target) {
        this._mutation_observer.observe(target, { subtree: true, childList: true, characterData: true });
        this._attribute_observer.observe(target, { subtree: true, attributes: true });
      }
      // Text frames made before the grid fonts are in would hold no text, so
      // the first ones wait for them, and go out the moment they arrive.
      const config = this.config;
      const send = () => {
        this.sendAllBigFrames();
        this.window.setTimeout(() => this._trap(() => this.sendAllBigFrames()), SECOND_BIG_FRAMES_MS);
      };
      const fonts = this._grid_fonts;
      if (!fonts || fonts.loaded) {
        send();
        return;
      }
      fonts.ready.then(() =>
        this._trap(() => {
          // A newer configuration has started TTY mode again meanwhile.
          if (this.config === config) send();
        }),
      );
    }

    // The HTTP service is done with this page. A blank page that the page
    // itself opens is the site's, so the site's content process keeps a page
    // and stays for the service's next request; one that the browser opens,
    // or this script through `location` (its navigations count as the
    // extension's), leaves the process empty and Firefox ends it
    // (raw_text_pool.js). A link the page follows counts as the page's, and
    // no rule of the page's can refuse it as it can an inline script.
    _blankPage() {
      if (!this._is_raw_text_mode) return;
      const link = this.document.createElement("a");
      link.href = BLANK_PAGE;
      // Not where a <base target> of the page would send it.
      link.target = "_self";
      link.hidden = true;
      (this.document.body || this.document.documentElement).appendChild(link);
      const click = new this.window.MouseEvent("click", { cancelable: true });
      // A page that cancels clicks it did not make still goes.
      if (!link.dispatchEvent(click)) this.window.location.replace(BLANK_PAGE);
    }

    _startRawTextMode() {
      // The grid fonts may still be loading after the page's load (a busy
      // browser): measured before them, the page's size would be that of
      // other fonts, and text past it would be cut from the reply. The page
      // is measured after the render delay (the text builder).
      const start = () =>
        this._trap(() => {
          notePhase("building");
          settleBoxesForText(this.window);
          this.graphics_builder.render_delay_since = this._renderDelayStart();
          this.text_builder.sendRawText(this._raw_mode_type);
        });
      const fonts = this.document.fonts;
      if (fonts && fonts.status === "loading" && fonts.ready) {
        fonts.ready.then(start);
      } else {
        start();
      }
    }

    // The render delay waits for a page that is ready and shows its text.
    // A page whose text has never been hidden (the HTTP service's pages)
    // has shown it since its start, so it has been ready since its load and
    // its grid fonts (the later of the two); the registration and the
    // configuration, two round trips that often end after the load, need
    // not come first. A page whose text was hidden (an earlier configuration
    // for the terminal) shows it only as the build starts, and waits from
    // then.
    _renderDelayStart() {
      const body = this.document.body;
      if (!body || body.classList.contains(HIDE_TEXT_CLASS) || this._loaded_at === undefined) return undefined;
      const fonts = this._grid_fonts;
      if (fonts && !fonts.loaded) return undefined;
      const fontsAt = fonts && fonts.loaded_at !== undefined ? fonts.loaded_at : this._loaded_at;
      return Math.max(this._loaded_at, fontsAt);
    }

    // The small pixel frame is captured only when the page may have changed
    // and sent only when it did (frame_pacer.js).
    _handleFrameRequest() {
      this.dimensions.update();
      if (this.dimensions.dom.is_new) {
        this.sendAllBigFrames();
      }
      const pacer = this._pacer;
      if (!pacer || pacer.shouldCapture(this._isPageMoving())) {
        this.sendSmallPixelFrame();
      }
      this._sendTabInfo(pacer);
      if (!this._is_first_frame_finished) {
        this.sendMessage("/status,parsing_complete");
      }
      this._is_first_frame_finished = true;
    }

    sendAllBigFrames() {
      if (!this._is_interactive_mode) return;
      if (!this.dimensions.tty.width) {
        this.log("Not sending big frames without TTY data");
        return;
      }
      this.log("Sending big frames...");
      this.dimensions.update();
      this.dimensions.setSubFrameDimensions("big");
      this.text_builder.sendFrame();
      this.graphics_builder.sendFrame();
      if (this._pacer) this._pacer.forgetSent();
      this.dimensions.frame.x_last_big_frame = this.dimensions.frame.x_scroll;
      this.dimensions.frame.y_last_big_frame = this.dimensions.frame.y_scroll;
    }

    sendSmallPixelFrame() {
      const pacer = this._pacer;
      this._sendSmallFrame(this.graphics_builder, pacer ? (...capture) => pacer.isNewFrame(...capture) : undefined);
    }

    sendSmallTextFrame() {
      this._sendSmallFrame(this.text_builder);
    }

    // The visible window only, through one of the two builders.
    _sendSmallFrame(builder, isNew) {
      if (!this._is_interactive_mode) return;
      if (!this.dimensions.tty.width) {
        this.log("Not sending small frames without TTY data");
        return;
      }
      this.dimensions.update();
      this.dimensions.setSubFrameDimensions("small");
      builder.sendFrame(isNew);
    }

    // Running animations (CSS ones included) and playing video change the
    // page without any other sign.
    _isPageMoving() {
      const doc = this.document;
      if (typeof doc.getAnimations === "function" && doc.getAnimations().some((a) => a.playState === "running")) {
        return true;
      }
      for (const video of doc.getElementsByTagName("video")) {
        if (!video.paused && !video.ended) return true;
      }
      return false;
    }

    _noteChange() {
      if (this._pacer) this._pacer.noteChange();
    }

    // x in columns, y in frame rows of the page grid.
    _handleScroll(xText, yText) {
      const x = parseInteger(xText);
      const y = parseInteger(yText);
      if (x === undefined || y === undefined) {
        this.log("Ignoring scroll without a position", `${xText},${yText}`);
        return;
      }
      this._noteChange();
      const frame = this.dimensions.frame;
      frame.x_scroll = x;
      frame.y_scroll = y;
      this.dimensions.update();
      this.window.scrollTo(x * CHAR_WIDTH, (y * CHAR_HEIGHT) / 2);
      if (this._is_raw_text_mode) return;
      const distance = frame.y_last_big_frame - frame.y_scroll;
      const threshold = BIG_FRAME_SCROLL_VIEWS * this.dimensions.tty.height;
      if (Math.abs(distance) > threshold) {
        this.log(
          `Parsing big frames: previous-y: ${frame.y_last_big_frame}, y-scroll: ${frame.y_scroll}, ` +
            `diff: ${distance}, max-scroll: ${threshold} `,
        );
        this.sendAllBigFrames();
        return;
      }
      // The interfacer scrolls the text it holds, and with it the text of
      // fixed and sticky boxes, which the browser keeps in place. Their own
      // text at their new place comes with a fresh text frame of the view,
      // once the scrolling pauses.
      if (this._debouncedSmallTextFrame && frontElements(this.document).length > 0) {
        this._debouncedSmallTextFrame();
      }
    }

    // Taken only until the first frame is done; afterwards the page keeps
    // the size it started with.
    _handleTTYSize(widthText, heightText) {
      if (this._is_first_frame_finished) return;
      const width = parseInteger(widthText);
      const height = parseInteger(heightText);
      if (!(width > 0) || !(height > 0)) {
        this.log("Ignoring terminal size", `${widthText},${heightText}`);
        return;
      }
      this.dimensions.tty.width = width;
      this.dimensions.tty.height = height;
      this.dimensions.update();
      this.sendAllBigFrames();
    }

    _handleUserInput(json) {
      this._noteChange();
      const input = JSON.parse(json);
      if (input === null || typeof input !== "object") {
        this.log("Ignoring input that is not an object");
        return;
      }
      if ("key" in input) {
        this._handleSpecialKeys(input);
        this._handleCharBasedKeys(input);
      }
      if ("button" in input) {
        this._handleMouse(input);
      }
    }

    _handleSpecialKeys(input) {
      switch (input.key) {
        case KEY_CTRL_R:
          this.window.location.reload();
          break;
        case KEY_F6: {
          if (!this.config) break;
          if (this.config.vantle === null || typeof this.config.vantle !== "object") {
            this.config.vantle = {};
          }
          const on = !configFlag(this.config, "vantle.use_experimental_text_visibility");
          this.config.vantle.use_experimental_text_visibility = on;
          this.sendMessage(`/status,info,Experimental text visibility: ${on ? "on" : "off"}`);
          this.sendSmallTextFrame();
          break;
        }
        default:
          break;
      }
    }

    // Only the key and its code go along: modifiers are not passed on, and
    // the events neither bubble nor can be cancelled. Plain forms submit on
    // the keypress of Enter, not on key-down or key-up.
    _handleCharBasedKeys(input) {
      const element = this.document.activeElement;
      if (!element) {
        this.log(`Not pressing '${input.char}(${input.key})' as there is no active element`);
        return;
      }
      const make = (type) => new this.window.KeyboardEvent(type, { key: input.char, keyCode: input.key });
      if (input.key === KEY_ENTER && element.tagName === "INPUT") {
        element.dispatchEvent(make("keypress"));
        this._submitImplicitly(element);
        return;
      }
      element.dispatchEvent(make("keydown"));
      element.dispatchEvent(make("keyup"));
    }

    // Firefox submits a form on Enter only for a key the user really
    // pressed, never for a keypress made by script: do what the browser
    // would have done. As it would: click the form's default button, or,
    // with no button, submit a form that has only one text field.
    _submitImplicitly(field) {
      const form = field.form;
      if (!form || !IMPLICIT_SUBMISSION_FIELDS.has(field.type)) return;
      const controls = Array.from(form.elements);
      const submitter = controls.find(
        (control) =>
          (control.tagName === "BUTTON" && control.type === "submit") ||
          (control.tagName === "INPUT" && (control.type === "submit" || control.type === "image")),
      );
      if (submitter) {
        if (!submitter.disabled) submitter.click();
        return;
      }
      const fields = controls.filter((control) => control.tagName === "INPUT" && IMPLICIT_SUBMISSION_FIELDS.has(control.type));
      if (fields.length === 1) {
        form.requestSubmit();
      }
    }

    _handleMouse(input) {
      const x = Number(input.mouse_x);
      const y = Number(input.mouse_y);
      if (!Number.isFinite(x) || !Number.isFinite(y)) {
        this.log("Ignoring mouse event without a position", JSON.stringify(input));
        return;
      }
      switch (input.button) {
        case BUTTON_PRIMARY:
          this._mouseAction("mousemove", x, y);
          if (!this._mousedown) {
            this._mouseAction("mousedown", x, y);
            this.window.setTimeout(() => this._trap(() => this.sendSmallTextFrame()), PRESS_TEXT_FRAME_MS);
          }
          this._mousedown = true;
          break;
        case BUTTON_NONE:
          this._mouseAction("mousemove", x, y);
          if (this._mousedown) {
            this._mouseAction("click", x, y);
            this._mouseAction("mouseup", x, y);
          }
          this._mousedown = false;
          break;
        default:
          break;
      }
    }

    // A click on a character goes to the character's own position, so it
    // reaches the element that really holds it rather than whatever lies
    // under the snapped cell.
    _mouseAction(type, x, y) {
      const point = this._domPointOfCell(x, y);
      const clientX = point.x - this.window.scrollX;
      const clientY = point.y - this.window.scrollY;
      const element = this.document.elementFromPoint(clientX, clientY);
      if (!element) {
        throw new Error(`no element at ${clientX},${clientY} for ${type}`);
      }
      element.focus();
      const event = new this.window.MouseEvent(type, {
        bubbles: true,
        cancelable: true,
        view: this.window,
        detail: 0,
        screenX: 0,
        screenY: 0,
        clientX,
        clientY,
        ctrlKey: false,
        altKey: false,
        shiftKey: false,
        metaKey: false,
        button: 0,
        relatedTarget: null,
      });
      element.dispatchEvent(event);
    }

    _domPointOfCell(x, y) {
      const grid = this.text_builder ? this.text_builder.tty_grid : undefined;
      const cell = grid ? grid.cellAt(x, y) : undefined;
      let point;
      if (cell && cell.rune !== "" && cell.rune !== HALF_BLOCK) {
        point = cell.dom_coords;
      } else {
        point = { x: x * CHAR_WIDTH, y: y * CHAR_HEIGHT };
      }
      return { x: point.x + CHAR_WIDTH / 2, y: point.y + CHAR_HEIGHT / 2 };
    }

    // No input or change event: the page sees the text when it next reads
    // the field, as with a paste.
    _handleInputBoxContent(json) {
      this._noteChange();
      const input = JSON.parse(json);
      if (input === null || typeof input !== "object") {
        this.log("Ignoring input box text that is not an object");
        return;
      }
      const id = String(input.id);
      const text = input.text === undefined || input.text === null ? "" : String(input.text);
      // Compared as text rather than built into a selector: the id comes
      // from outside and could break or widen a selector.
      const element = Array.from(this.document.querySelectorAll("[data-vantle-id]")).find(
        (candidate) => candidate.getAttribute("data-vantle-id") === id,
      );
      if (!element) return;
      element.focus();
      if (element.getAttribute("role") === "textbox") {
        this._replaceWithText(element, text);
      } else {
        element.value = text;
      }
    }

    // The user's typed text goes in as text, line breaks as <br>: parsed as
    // markup, a "<" would vanish and an attribute could run page script.
    _replaceWithText(element, text) {
      const lines = text.split("\n");
      const nodes = [];
      lines.forEach((line, i) => {
        if (i > 0) nodes.push(this.document.createElement("br"));
        if (line !== "") nodes.push(this.document.createTextNode(line));
      });
      element.replaceChildren(...nodes);
    }

    // A title with half a surrogate pair would make the tab state that the
    // background builds from it undecodable for the program.
    // With the pacer (frame requests), only when it changed, or now and
    // then so that the program's tab state never stays stale for long.
    _sendTabInfo(pacer) {
      const title = this.document.querySelector("title");
      const info = { url: toWellFormed(this.document.location.href), title: toWellFormed(title ? title.innerHTML : "") };
      const text = JSON.stringify(info);
      if (pacer && !pacer.shouldSendTabInfo(text)) return;
      this.sendMessage(`/tab_info,${text}`);
    }
  };
