// How many terminal columns a character takes, and whether every terminal
// agrees about it. The page grid counts the same way: the grid fonts give a
// character one 9 px cell per column (tools/fonts/cell_widths.py makes both
// from one classification), so a character takes as many page cells as it
// takes terminal columns.
//
//   screen::charWidth(U'a')       // 1
//   screen::charWidth(U'\u4e2d')  // 2: East Asian wide
//   screen::charWidth(U'\u0301')  // 0: drawn over the character before it
#pragma once

#include <cstddef>
#include <string_view>

namespace vantle::screen {

// 2 for East Asian wide and fullwidth characters, 0 for combining marks,
// format characters and other invisible ones, 1 otherwise (controls and
// values that are not characters included).
int charWidth(char32_t cp);

// False where terminals disagree about the width (emoji and symbol blocks
// whose width changed between Unicode versions). After drawing such a
// character the output layer stops trusting its idea of the cursor column.
bool widthCertain(char32_t cp);

// Zero-width characters that are sent to the terminal after their base
// character: combining and enclosing marks. Format characters, joiners and
// the emoji and text variation selectors are not (a selector turns some
// terminals' idea of the base's width to two columns and others' not).
bool isDrawnMark(char32_t cp);

// The columns of a run of text: the sum of charWidth.
std::size_t textWidth(std::u32string_view text);

}  // namespace vantle::screen
