// What the one-shot dump (`vantle --dump URL...`) does beside the HTTP
// service's raw-text tabs, which it otherwise uses as they are: the tab
// Firefox opened at its start serves the first page, since a new window
// costs a start-up more than a second of the browser's time. (Its pages that
// cannot be loaded, an HTTP error status included, are load_failure_mixin.js.)

// What the first tab of a fresh browser shows before it is given a page.
const BLANK_PAGES = ["about:blank", "about:home", "about:newtab"];

export const DumpMixin = (Base) =>
  class extends Base {
    // Gives the pool the browser's first tab while it shows a blank page.
    // Resolves once done; requests wait for it (`_dump_tab_adopted`).
    async _adoptStartupTab() {
      let windows;
      try {
        windows = await browser.windows.getAll({ populate: true, windowTypes: ["normal"] });
      } catch (error) {
        this.log("Error: ", error);
        return;
      }
      const first = windows.length > 0 && windows[0].tabs ? windows[0].tabs[0] : undefined;
      if (first && BLANK_PAGES.includes(first.url)) this.raw_text_pool.adopt(first.id);
    }
  };
