// The script that takes the browser's own window work out of the HTTP
// service's pool windows.
#include "firefox/service_window.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace vantle::firefox {

std::string_view serviceWindowSheet() {
  // An agent sheet's !important wins over the window's own sheets.
  static const std::string_view sheet =
      ":root[chromehidden~=\"toolbar\"] #TabsToolbar,\n"
      ":root[chromehidden~=\"toolbar\"] #statuspanel { display: none !important; }\n";
  return sheet;
}

std::string serviceWindowScript() {
  // Each window keeps its own sheet. The style sheet service with a
  // `@-moz-document` rule was tried: its sheets reach pages too, and Firefox
  // shares what it makes of agent sheets between documents, so now and then
  // the rule was judged for another document and hid nothing.
  //
  // 1. The observer first, then the windows open now: a window that opens
  //    in between meets both, and the set keeps it to one sheet.
  // 2. "browser-window-before-show" comes from a window's load handler, right
  //    after it has added its listener and before its first page. A window
  //    met earlier, still loading, has no listener to remove yet: the
  //    removal is made again then (removing one that is not there is
  //    nothing).
  // 3. The toolbar icon colouring reads every toolbar's colour, flushing the
  //    window's styles, on each activation of the window and each change of
  //    the theme or of a preference the browser's own style sheets ask for
  //    (one such change restyles every pool window at once). Its toolbars
  //    are never seen; it leaves the window for good (leaving twice is
  //    nothing).
  std::string script = "const css = ";
  script += boost::json::serialize(boost::json::string(serviceWindowSheet()));
  script += ";\n";
  script +=
      "const sheet = Services.io.newURI(\"data:text/css;charset=utf-8,\" + encodeURIComponent(css));\n"
      "const sheeted = new WeakSet();\n"
      "const quiet = (win) => {\n"
      "  const doc = win.document;\n"
      "  if (doc.documentURI !== \"chrome://browser/content/browser.xhtml\" || !doc.documentElement) return;\n"
      "  const hidden = (doc.documentElement.getAttribute(\"chromehidden\") || \"\").split(\" \");\n"
      "  if (!hidden.includes(\"toolbar\")) return;\n"
      "  if (!sheeted.has(win)) {\n"
      "    sheeted.add(win);\n"
      "    win.windowUtils.loadSheet(sheet, win.windowUtils.AGENT_SHEET);\n"
      "  }\n"
      "  if (win.gBrowser && win.XULBrowserWindow) win.gBrowser.removeProgressListener(win.XULBrowserWindow);\n"
      "  if (win.ToolbarIconColor) win.ToolbarIconColor.uninit(win);\n"
      "};\n"
      "Services.obs.addObserver((win) => quiet(win), \"browser-window-before-show\");\n"
      "for (const win of Services.wm.getEnumerator(\"navigator:browser\")) quiet(win);\n"
      "return \"hidden\";\n";
  return script;
}

}  // namespace vantle::firefox
