// Double-quoting of a byte string for diagnostics: the result is plain
// printable text whatever bytes the user typed.
#pragma once

#include <string>
#include <string_view>

std::string quote(std::string_view s);
