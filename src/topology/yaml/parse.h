// Reads one YAML document into our tree. Aliases are expanded; positions are kept for messages.
#pragma once

#include <string_view>

#include "base/errors.h"
#include "topology/yaml/node.h"

namespace zuvak::yaml {

// A syntax error, or a value at a key that the typed decoders cannot take.
class DecodeError : public base::Error {
 public:
  using base::Error::Error;
};

// The first document of `text`; an empty text gives a null node. Throws DecodeError
// ("yaml: line %d: %s"), also when aliases would expand the document to more than 64 KiB
// beyond what its text holds.
Node Parse(std::string_view text);

}  // namespace zuvak::yaml
