// Messages from a tab's content script, relayed to the terminal or acted on.

export const TabCommandsMixin = (Base) =>
  class extends Base {
    // `channel` is the port the message came on, when known.
    handleTabMessage(message, channel) {
      if (typeof message !== "string") {
        this.log("Unknown command from tab to background", message);
        return;
      }
      // Only the command word is cut off: a page's text or frame is up to
      // megabytes of JSON, full of commas, and goes on as it came.
      const comma = message.indexOf(",");
      const command = comma < 0 ? message : message.slice(0, comma);
      const rest = () => (comma < 0 ? "" : message.slice(comma + 1));
      switch (command) {
        case "/frame_text":
        case "/frame_pixels":
          this.sendToTerminal(comma < 0 ? `${message},` : message);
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
        case "/status": {
          const parts = message.split(",");
          this.updateStatus(parts[1], parts[2]);
          break;
        }
        case "/log":
          this.log(rest());
          break;
        case "/raw_text":
          this._handleRawText(rest(), channel);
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

    async _handleRawText(json, channel = this.channel) {
      const payload = this._parse(json);
      if (payload === undefined) return;
      // A page that has gone (its tab now serves another request), or one
      // opened before its tab was given the request, answers nothing.
      if (channel !== this.channel || (this.request_id && this._channel_request_id !== this.request_id)) {
        this.log(`Tab ${this.id}: raw text from a page of an earlier request dropped`);
        return;
      }
      if (this.request_id) {
        // The page's own JSON text goes on: it is what writing the decoded
        // payload out again would give, without a second pass over the text.
        this.sendRawTextReply(this.request_id, json);
        this.notePhase("replied");
        if (this.raw_text_phases) this.log(`Tab ${this.id}: raw text ${this.request_id} phases`, this.raw_text_phases);
      }
      if (this.onRawTextDone) {
        const requestId = this.request_id;
        this.clearRawTextRequest();
        // A second reply of the same page finds no request and stays put.
        if (requestId) this.onRawTextDone(this);
        return;
      }
      await this.closeAfterReply();
    }

    // The last tab stays open so the browser always has a window. A tab of
    // the HTTP service's pool has a window of its own and is never reused
    // from here: what it holds may be what was refused.
    async closeAfterReply() {
      if (this.onRawTextDone) {
        this.clearRawTextRequest();
        this.remove();
        return;
      }
      try {
        const windows = await browser.windows.getAll({ populate: true, windowTypes: ["normal"] });
        if (windows.length > 0 && windows[0].tabs.length > 1) this.remove();
      } catch (error) {
        this.log("Error: ", error);
      }
    }
  };
