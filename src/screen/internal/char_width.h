// How many terminal columns a code point takes, and whether every terminal
// agrees about it. Used only by the output layer.
#pragma once

namespace vantle::screen::internal {

// 2 for East Asian wide and fullwidth characters, 0 for combining marks and
// invisible format characters, 1 otherwise.
int charWidth(char32_t cp);

// False where terminals disagree about the width (emoji and symbol blocks
// whose width changed between Unicode versions, scripts with combining
// marks we do not list). After drawing such a character the output layer
// stops trusting its idea of the cursor column.
bool widthCertain(char32_t cp);

}  // namespace vantle::screen::internal
