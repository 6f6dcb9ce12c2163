// The content script: one page agent per top-level document. Firefox may
// inject the script again into a live document (an extension reload); the
// marker keeps that to one agent per script instance.
import DOMManager from "./manager.js";

if (!globalThis.__vantle_page_agent) {
  globalThis.__vantle_page_agent = new DOMManager();
}
