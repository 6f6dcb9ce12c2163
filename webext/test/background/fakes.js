// Just enough of the browser and of the terminal socket for the background
// classes; each test installs a fresh set.

export function fakeTerminal() {
  return { readyState: 1, sent: [], send(message) { this.sent.push(message); } };
}

export function fakeChannel(name) {
  const listeners = { message: [], disconnect: [] };
  return {
    name: String(name),
    posted: [],
    postMessage(message) { this.posted.push(message); },
    onMessage: { addListener: (fn) => listeners.message.push(fn) },
    onDisconnect: { addListener: (fn) => listeners.disconnect.push(fn) },
    receive(message) { for (const fn of listeners.message) fn(message); },
    disconnect() { for (const fn of listeners.disconnect) fn(); },
  };
}

export function installFakeBrowser({ windows = [{ id: 1, tabs: [] }] } = {}) {
  const calls = [];
  let nextTabId = 100;
  const browser = {
    calls,
    windows: {
      getCurrent: async () => ({ id: 1 }),
      update: async (id, info) => {
        calls.push(["windows.update", id, info]);
        return { width: info.width, height: info.height };
      },
      getAll: async () => windows,
      create: async (info) => {
        calls.push(["windows.create", info]);
        return { id: 1000 + nextTabId, tabs: [{ id: nextTabId++, url: info.url }] };
      },
    },
    tabs: {
      create: async (info) => {
        calls.push(["tabs.create", info]);
        return { id: nextTabId++, url: info.url };
      },
      update: async (id, info) => {
        calls.push(["tabs.update", id, info]);
        return { id };
      },
      remove: async (id) => {
        calls.push(["tabs.remove", id]);
      },
      reload: async (id) => {
        calls.push(["tabs.reload", id]);
      },
      captureVisibleTab: async () => "data:image/jpeg;base64,QUJD",
    },
  };
  globalThis.browser = browser;
  return browser;
}

// Lets pending promise callbacks run.
export const settle = () => new Promise((resolve) => setImmediate(resolve));
