// Messages from a tab's content script, relayed to the terminal or acted on.
import { rebuildArgsToSingleArg } from "../utils/index.js";

export const TabCommandsMixin = (Base) =>
  class extends Base {
    handleTabMessage(message) {
      if (typeof message !== "string") {
        this.log("Unknown command from tab to background", message);
        return;
      }
      const parts = message.split(",");
      const command = parts[0];
      const rest = () => rebuildArgsToSingleArg(parts);
      switch (command) {
        case "/frame_text":
        case "/frame_pixels":
          this.sendToTerminal(`${command},${rest()}`);
          break;
        case "/tab_info": {
          const info = this._parse(rest());
          if (!info) break;
          this.title = info.title;
          this.url = info.url;
          this.sendStateToTerminal();
          break;
        }
        case "/dimensions": {
          const dimensions = this._parse(rest());
          if (dimensions && this.dimensions) this.dimensions.setCharValues(dimensions.char);
          break;
        }
        case "/status":
          this.updateStatus(parts[1], parts[2]);
          break;
        case "/log":
          this.log(rest());
          break;
        case "/raw_text":
          this._handleRawText(rest());
          break;
        default:
          this.log("Unknown command from tab to background", message);
      }
    }

    _parse(json) {
      try {
        return JSON.parse(json);
      } catch (error) {
        this.log(`Tab ${this.id} sent undecodable JSON: ${error.message}`);
        return undefined;
      }
    }

    async _handleRawText(json) {
      const payload = this._parse(json);
      if (payload === undefined) return;
      if (this.request_id) {
        this.sendToTerminal(
          "/raw_text," + JSON.stringify({ json: JSON.stringify(payload), request_id: this.request_id }),
        );
      }
      await this.closeAfterReply();
    }

    // The last tab stays open so the browser always has a window.
    async closeAfterReply() {
      try {
        const windows = await browser.windows.getAll({ populate: true, windowTypes: ["normal"] });
        if (windows.length > 0 && windows[0].tabs.length > 1) this.remove();
      } catch (error) {
        this.log("Error: ", error);
      }
    }
  };
