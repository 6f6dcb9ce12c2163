// Runs in the page: times the text builder's steps on the page as laid out,
// without the two captures (a stand-in answers every pixel question).
//
//   window.__vantleTextBench("big" | "raw_text", runs)
//     -> [{ walk, position, serialise, cells, perCharacter, text }, ...]: the
//        times in ms, and what the build made (the raw text, or the text
//        frame's JSON)
// The grid's cells: slots of flat arrays now, one object each in older
// builders (which --same-as runs too).
function cellCount(grid) {
  return grid.cells ? grid.cells.filter(Boolean).length : grid.cellViews().filter(Boolean).length;
}

export default function install(PageDimensions, TextBuilder) {
  window.__vantleTextBench = (size, runs) => {
    const port = { name: "1", postMessage() {} };
    const dimensions = new PageDimensions(window);
    dimensions.channel = port;
    dimensions.tty = { width: 80, height: 40 };
    const graphics = {
      getOnOffScreenshots: (callback) => callback(),
      getUnscaledFGPixelAt: () => [0, 0, 0],
      getUnscaledBGPixelAt: () => [255, 255, 255],
      _getScaledDataURI: () => "",
    };
    const raw = size === "raw_text";
    const config = { http_server_mode_type: raw ? "raw_text_plain" : "interactive" };
    const builder = new TextBuilder(port, dimensions, graphics, config);
    if (raw) builder._raw_mode_type = "raw_text_plain";
    const results = [];
    for (let run = 0; run < runs; run++) {
      dimensions.update();
      dimensions.setSubFrameDimensions(size);
      const t0 = performance.now();
      builder._resetBuild();
      builder._setViewportSubFrame();
      builder._getRelevantTextNodes();
      const t1 = performance.now();
      builder._positionTextNodes();
      const t2 = performance.now();
      let out;
      if (raw) {
        builder._parse_start_time = t0;
        out = builder._serialiseRawText();
      } else {
        out = builder._serialiseFrame();
      }
      const t3 = performance.now();
      results.push({
        walk: t1 - t0,
        position: t2 - t1,
        serialise: t3 - t2,
        cells: cellCount(builder.tty_grid),
        perCharacter: builder._per_character_nodes === undefined ? null : builder._per_character_nodes,
        text: raw ? out : JSON.stringify(out),
      });
    }
    return results;
  };
}
