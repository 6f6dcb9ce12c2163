// Key, modifier and mouse-button numbering shared by the terminal layer, the
// bindings and the "/stdin" messages to the page.
#pragma once

namespace vantle::screen {

// Codes 0..31 are the control keys (Ctrl+Space = 0, Ctrl+A..Z = 1..26 with
// 8 Backspace, 9 Tab, 13 Enter), 27 Esc, 28..31 Ctrl+\ ] ^ _, 127 Backspace.
inline constexpr int kKeyBackspace = 8;
inline constexpr int kKeyTab = 9;
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyEsc = 27;
inline constexpr int kKeyCtrlBackslash = 28;
inline constexpr int kKeyBackspace2 = 127;
inline constexpr int kKeyRune = 256;
inline constexpr int kKeyUp = 257;
inline constexpr int kKeyDown = 258;
inline constexpr int kKeyRight = 259;
inline constexpr int kKeyLeft = 260;
inline constexpr int kKeyUpLeft = 261;
inline constexpr int kKeyUpRight = 262;
inline constexpr int kKeyDownLeft = 263;
inline constexpr int kKeyDownRight = 264;
inline constexpr int kKeyCenter = 265;
inline constexpr int kKeyPgUp = 266;
inline constexpr int kKeyPgDn = 267;
inline constexpr int kKeyHome = 268;
inline constexpr int kKeyEnd = 269;
inline constexpr int kKeyInsert = 270;
inline constexpr int kKeyDelete = 271;
inline constexpr int kKeyHelp = 272;
inline constexpr int kKeyExit = 273;
inline constexpr int kKeyClear = 274;
inline constexpr int kKeyCancel = 275;
inline constexpr int kKeyPrint = 276;
inline constexpr int kKeyPause = 277;
inline constexpr int kKeyBacktab = 278;
inline constexpr int kKeyF1 = 279;  // F1..F64 = 279..342
constexpr int keyF(int n) { return kKeyF1 + n - 1; }

inline constexpr int kModShift = 1;
inline constexpr int kModCtrl = 2;
inline constexpr int kModAlt = 4;
inline constexpr int kModMeta = 8;

inline constexpr int kButton1 = 1;       // left
inline constexpr int kButton2 = 2;       // middle
inline constexpr int kButton3 = 4;       // right
inline constexpr int kWheelUp = 256;
inline constexpr int kWheelDown = 512;
inline constexpr int kWheelLeft = 1024;
inline constexpr int kWheelRight = 2048;

}  // namespace vantle::screen
