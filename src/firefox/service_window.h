// The HTTP service's windows without the browser's own window work: a
// chrome-context script that, in every pool window, open or still to come,
// takes the window's furniture out of layout and stops the updates of its
// user interface on each navigation.
//
// Nobody sees those windows: the service reads only the page. Yet on every
// navigation in one the browser's main thread, which four requests at once
// queue on, restyles, lays out and paints its collapsed tab strip (its tab's
// title, busy and progress changes, the throbber) and its status panel
// ("Waiting for...", "Transferring data from..."), and runs the window's
// listener for its selected tab: the hidden address line, identity box,
// stop and reload buttons, page actions, panels and menus. And on each
// activation of a window, or change of the theme or of a preference the
// browser's own style sheets follow, its toolbar icon colouring reads each
// toolbar's colour, which flushes the window's styles.
//
//   runChromeScript(serviceWindowScript());   // once per Firefox, HTTP mode
#pragma once

#include <string>
#include <string_view>

namespace vantle::firefox {

// The sheet that hides the tab strip and the status panel of popup windows
// (`chromehidden` names their hidden toolbars; the pool's windows are
// popups). The page's viewport keeps its size: what it hides takes no height
// in a popup window.
std::string_view serviceWindowSheet();

// The chrome-context script; it returns "hidden". Each browser window that
// is a popup gets serviceWindowSheet() as a sheet of its own document (never
// a normal window, never a page: not through Firefox's style sheet service,
// whose sheets reach every document), and loses its user interface's
// progress listener (`XULBrowserWindow`) and its toolbar icon colouring
// (`ToolbarIconColor`). What the page and the extension
// need of a navigation comes from the tab progress listeners, which stay:
// the page's zoom, the tab's title, status and address, the extension's tab
// events.
std::string serviceWindowScript();

}  // namespace vantle::firefox
