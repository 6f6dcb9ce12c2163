// The words of the bridge between the program and its extension, in one
// place. Every message is a command word, then its arguments, all separated
// by commas, with no quoting; a last argument that carries JSON, a URL or free
// text is the rest of the message re-joined (comms.h `Message::rest()`).
//
// Hop A: program <-> background script, one WebSocket text message each.
// Hop B: background script <-> the content script of one tab, over a port
//        named by the tab's ID. The program reaches hop B only through
//        "/tab_command", whose argument is a whole hop B message.
//
// These texts are matched exactly by the extension (webext/src): changing one
// here means changing it there too.
#pragma once

#include <string_view>

namespace vantle::protocol {

// Hop A, program -> background script.
inline constexpr std::string_view kConfig = "/config";              // JSON settings tree
inline constexpr std::string_view kTtySize = "/tty_size";           // width, height
inline constexpr std::string_view kNewTab = "/new_tab";             // URL or typed text
inline constexpr std::string_view kUrlBar = "/url_bar";             // typed text
inline constexpr std::string_view kSwitchToTab = "/switch_to_tab";  // tab ID
inline constexpr std::string_view kRemoveTab = "/remove_tab";       // tab ID
inline constexpr std::string_view kStdin = "/stdin";                // JSON key or mouse event
inline constexpr std::string_view kTabCommand = "/tab_command";     // a hop B message
inline constexpr std::string_view kRawTextRequest = "/raw_text_request";  // ID, mode, URL
inline constexpr std::string_view kStatus = "/status";              // a notice

// Hop A, background script -> program.
inline constexpr std::string_view kFrameText = "/frame_text";      // JSON text frame
inline constexpr std::string_view kFramePixels = "/frame_pixels";  // JSON pixel frame
inline constexpr std::string_view kTabState = "/tab_state";        // JSON tab state
inline constexpr std::string_view kScreenshot = "/screenshot";     // Base64 JPEG
inline constexpr std::string_view kRawText = "/raw_text";          // JSON {request_id, json}
// Anything else from the background script is one of its log lines.

// Hop B, background script -> content script.
inline constexpr std::string_view kRequestFrame = "/request_frame";
inline constexpr std::string_view kRebuildText = "/rebuild_text";
inline constexpr std::string_view kScrollStatus = "/scroll_status";  // x columns, y frame rows
inline constexpr std::string_view kInputBox = "/input_box";          // JSON {id, text}
inline constexpr std::string_view kHistoryBack = "/history_back";
inline constexpr std::string_view kUrl = "/url";
inline constexpr std::string_view kWindowStop = "/window_stop";
// "/config", "/tty_size" and "/stdin" are relayed on hop B too.

// Hop B, content script -> background script ("/frame_text", "/frame_pixels",
// "/status" and "/raw_text" also travel this way).
inline constexpr std::string_view kTabInfo = "/tab_info";
inline constexpr std::string_view kDimensions = "/dimensions";
inline constexpr std::string_view kLog = "/log";
// Hop C: the content script's one-shot runtime message.
inline constexpr std::string_view kRegister = "/register";

// Modes of "/raw_text_request".
inline constexpr std::string_view kModePlain = "PLAIN";
inline constexpr std::string_view kModeHTML = "HTML";
inline constexpr std::string_view kModeDOM = "DOM";

// The program's own notices, sent as "/status,<notice>".
inline constexpr std::string_view kScreenshotSaved = "Screenshot saved to ";
inline constexpr std::string_view kScreenshotFailed = "Screenshot failed: ";
inline constexpr std::string_view kClosingSoon = "Vantle will close in %d seconds...";

// Log texts other tools grep for; the spelling is kept as it always was.
inline constexpr std::string_view kNotConnected = "Webextension not connected. Message not sent";
inline constexpr std::string_view kReaderClosed = "Socket reader detected that the browser closed the websocket";
inline constexpr std::string_view kReaderLost = "Socket reader detected that the connection unexpectedly dissapeared";
inline constexpr std::string_view kWriterClosed = "Socket writer detected that the browser closed the websocket";
inline constexpr std::string_view kWriterLost = "Socket writer detected unexpected closure of websocket";

// Files left in the temporary directory.
inline constexpr std::string_view kScreenshotPrefix = "vantle-screenshot";

}  // namespace vantle::protocol
