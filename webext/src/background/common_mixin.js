// What every background class shares: sending to the current tab, to the
// terminal, and logging through the terminal.
import stripAnsi from "strip-ansi";

// Log lines go to the terminal program, which keeps them only in its debug
// log: without one, every line would be a message for nothing (one per
// message from the terminal, several per page). Open until the first
// configuration says whether the program keeps a log; one gate for every
// background object.
export const logGate = { open: true };

// The configuration's `debug` (the program's --debug flag); only a plain
// "no" closes the gate.
export function setLoggingFromConfig(config) {
  const debug = config ? config.debug : undefined;
  logGate.open = debug !== false && debug !== "false";
}

// Formats log values as one line for the terminal's debug log.
export function formatLogLine(items) {
  if (items.length === 1) {
    const [item] = items;
    const text = typeof item === "string" ? item : stringify(item);
    // Escapes strip-ansi does not recognise would still corrupt the log.
    return stripAnsi(text).replaceAll("\x1b[", "ESC");
  }
  return items.map((item) => (typeof item === "string" ? item : stringify(item))).join(",");
}

function stringify(value) {
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (value === undefined) return "undefined";
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

export const BackgroundCommonMixin = (Base) =>
  class extends Base {
    sendToCurrentTab(message) {
      const tab = this.currentTab();
      if (!tab || !tab.channel) {
        this.log(`Attempt to send "${message}" to tab without a channel`);
        return;
      }
      tab.postToChannel(message);
    }

    // No queue: while the terminal is away, messages are lost.
    sendToTerminal(message) {
      const terminal = this.terminal;
      if (terminal && terminal.readyState === 1) terminal.send(message);
    }

    // The answer to the text service's request `requestId`: the page's
    // payload as the JSON text it sent, or one made here (a refused or
    // failed page).
    sendRawTextReply(requestId, payload) {
      const json = typeof payload === "string" ? payload : JSON.stringify(payload);
      this.sendToTerminal("/raw_text," + JSON.stringify({ json, request_id: requestId }));
    }

    log(...items) {
      if (logGate.open) this.sendToTerminal(formatLogLine(items));
    }

    currentTab() {
      return this.tabs ? this.tabs[this.active_tab_id] : undefined;
    }
  };
