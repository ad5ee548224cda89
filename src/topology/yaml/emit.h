// Writes a YAML tree as block-style text with four-space indentation, quoting texts that would
// otherwise read back as another type.
#pragma once

#include <string>
#include <string_view>

#include "topology/yaml/node.h"

namespace zuvak::yaml {

std::string Emit(const Node& root);

// Whether a text must be quoted to read back as the same text.
bool NeedsQuotes(std::string_view text);
// The text in double quotes with YAML escapes.
std::string DoubleQuote(std::string_view text);

}  // namespace zuvak::yaml
