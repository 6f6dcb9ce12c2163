// Where the terminal program's WebSocket listens. Each Vantle picks a free
// port and adds BRIDGE_FILE, naming it, to the copy of this extension it
// writes at every launch; a copy without the file (one installed by hand,
// for firefox.use-existing) connects to the default port.
export const BRIDGE_FILE = "vantle-bridge.json";
export const DEFAULT_TERMINAL_URL = "ws://localhost:3334";

// The URL for the text of BRIDGE_FILE, or null when it names no usable port.
export function terminalURLFromBridgeFile(text) {
  let record;
  try {
    record = JSON.parse(text);
  } catch {
    return null;
  }
  const port = record !== null && typeof record === "object" ? record.port : undefined;
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  // The program listens on 127.0.0.1 only; "localhost" could be tried on
  // ::1 first, where another program may hold the same port.
  return `ws://127.0.0.1:${port}`;
}

// Reads BRIDGE_FILE from the extension's own files. Never rejects: a missing
// or unusable file gives the default, with the reason passed to `log`.
export async function readTerminalURL({ fetchFn = globalThis.fetch, getURL, log = () => {} } = {}) {
  try {
    const response = await fetchFn(getURL(BRIDGE_FILE));
    const url = terminalURLFromBridgeFile(await response.text());
    if (url) return url;
    log(`${BRIDGE_FILE} names no port; using ${DEFAULT_TERMINAL_URL}`);
  } catch (error) {
    log(`No ${BRIDGE_FILE} (${error && error.message}); using ${DEFAULT_TERMINAL_URL}`);
  }
  return DEFAULT_TERMINAL_URL;
}
