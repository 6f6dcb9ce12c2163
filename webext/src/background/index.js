// The extension's background script. Its jobs:
// 1. hold the WebSocket to the terminal program and reconnect when it drops;
// 2. keep the registry of browser tabs and which one is active;
// 3. relay terminal commands to pages and pages' frames, state, logs and raw
//    text to the terminal;
// 4. ask the active page for a fresh pixel frame at the configured rate;
// 5. size the browser window to the terminal, report page loads, and switch
//    to a mobile user agent on request.
import { BackgroundManager } from "./manager.js";

new BackgroundManager();
