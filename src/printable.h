// Whether a code point can be shown as it is in a diagnostic: a letter,
// mark, number, punctuation or symbol, or the ASCII space.
#pragma once

bool isPrintable(char32_t r);
