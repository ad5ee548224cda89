// Characters whose display width depends on the locale: one column in most locales, two in East
// Asian ones.
#pragma once

namespace zuvak::tabulon {

bool IsAmbiguousWidth(char32_t r);

}  // namespace zuvak::tabulon
