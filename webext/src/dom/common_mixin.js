// Sending, logging and timing for every class of the content script: the
// page agent, the page geometry and the two builders. Each of them keeps its
// own `channel` (the page's port to the background script); until the port
// exists everything sent is dropped, because there is nobody to tell.

// One page has one first frame. The builders' step timings are only worth
// reporting until it is done, so they all read this one flag, which the page
// agent owns.
//
// `is_logging`: log lines reach only the terminal program's debug log, so
// they are sent only when it keeps one (the configuration's `debug`); until
// the configuration comes, and unless it says "no", they are sent.
export const pageFlags = { is_first_frame_finished: false, is_logging: true };

export function setLoggingFromConfig(config) {
  const debug = config ? config.debug : undefined;
  pageFlags.is_logging = debug !== false && debug !== "false";
}

// When the page's steps happened, in ms since the epoch (to a tenth): the
// HTTP service's reply logs them, to show where a request's time goes. The
// first time of each step counts.
export const pagePhases = {};

export function notePhase(name) {
  if (!(name in pagePhases)) pagePhases[name] = epochNow();
}

function epochNow() {
  return Math.round((performance.timeOrigin + performance.now()) * 10) / 10;
}

// The document's own load, from the browser's navigation timing, beside the
// noted steps.
export function phasesWithNavigation(win) {
  const phases = {};
  const entries = win.performance && typeof win.performance.getEntriesByType === "function"
    ? win.performance.getEntriesByType("navigation")
    : [];
  const nav = entries && entries[0];
  if (nav) {
    const origin = win.performance.timeOrigin;
    for (const key of ["fetchStart", "requestStart", "responseStart", "responseEnd", "domInteractive",
      "domContentLoadedEventStart", "loadEventStart"]) {
      if (nav[key] > 0) phases[key] = Math.round((origin + nav[key]) * 10) / 10;
    }
  }
  return { ...phases, ...pagePhases };
}

// Timed steps quicker than this are not worth a log line.
const SLOW_STEP_MS = 10;

// Reads a dotted key ("http-server.render_delay") from the settings tree.
// The interfacer sends its store as nested objects with lower-case keys;
// anything missing or of the wrong shape gives `fallback`.
export function configValue(config, dottedKey, fallback) {
  let node = config;
  for (const part of dottedKey.split(".")) {
    if (node === null || typeof node !== "object" || !(part in node)) {
      return fallback;
    }
    node = node[part];
  }
  return node === undefined || node === null ? fallback : node;
}

// The store converts on look-up, so a number or a flag may arrive as text.
export function configNumber(config, dottedKey, fallback) {
  const value = Number(configValue(config, dottedKey, fallback));
  return Number.isFinite(value) ? value : fallback;
}

export function configFlag(config, dottedKey) {
  const value = configValue(config, dottedKey, false);
  return value === true || value === "true";
}

// The page's mode from its configuration: "interactive" for the terminal,
// "raw_text_..." for the HTTP service and the dump.
export function configModeType(config) {
  return String((config && config.http_server_mode_type) || "");
}

export function isRawTextModeType(mode) {
  return mode.includes("raw_text_");
}

// JSON.stringify throws on cycles and on some host objects; a log line must
// never take its caller down with it.
function safeStringify(items) {
  try {
    return JSON.stringify(items);
  } catch {
    return JSON.stringify(items.map((item) => String(item)));
  }
}

export default (Base) =>
  class extends Base {
    sendMessage(message) {
      if (!this.channel) {
        return;
      }
      try {
        this.channel.postMessage(message);
      } catch {
        // The port went away with the background script or the page; the
        // next content script connects afresh.
      }
    }

    log(...items) {
      if (!this.channel || !pageFlags.is_logging) {
        return;
      }
      this.sendMessage(`/log,${safeStringify([this.channel.name, ...items])}`);
    }

    logError(error) {
      const isObject = error !== null && typeof error === "object";
      const name = isObject && error.name ? error.name : typeof error;
      const message = isObject ? error.message : String(error);
      this.log(`'${name}' ${message}`);
      this.log(`@${isObject ? error.fileName : undefined}:${isObject ? error.lineNumber : undefined}`);
      this.log(isObject && error.stack ? error.stack : "");
    }

    // Logs only while the page's first frame is being made; afterwards the
    // frames flow at the frame rate and their timings would flood the log.
    firstFrameLog(...items) {
      if (!pageFlags.is_first_frame_finished) {
        this.log(items);
      }
    }

    timeIt(stepName, step) {
      const start = performance.now();
      const result = step();
      const duration = performance.now() - start;
      if (duration > SLOW_STEP_MS) {
        this.firstFrameLog(`${stepName}: ${duration}ms`);
      }
      return result;
    }

    // Runs `action` and logs instead of throwing: for work that runs from a
    // timer, outside the trap around channel messages.
    _trap(action) {
      try {
        return action();
      } catch (error) {
        this.logError(error);
        return undefined;
      }
    }
  };
