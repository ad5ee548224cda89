// Typed reading of YAML values: scalars are converted here, not by the parser (a leading zero
// does not make a number octal), mappings refuse a key given twice, and every failure names the
// line and the key path ("global.ssh_option.conn_timeout").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "topology/yaml/node.h"
#include "topology/yaml/parse.h"

namespace zuvak::yaml {

// Throws DecodeError "line %d: %s: %s" (line, path, problem).
[[noreturn]] void Fail(const Node& at, std::string_view path, std::string_view problem);

std::string DecodeText(const Node& n, std::string_view path);
// Plain decimal digits with an optional sign.
int64_t DecodeInt(const Node& n, std::string_view path);
// true/false in their usual spellings, and yes/no, on/off, y/n.
bool DecodeBool(const Node& n, std::string_view path);
// Go duration syntax with units; a bare number is refused.
base::Duration DecodeDuration(const Node& n, std::string_view path);
// RFC 3339, fractional seconds allowed.
base::Time DecodeTime(const Node& n, std::string_view path);
std::vector<std::string> DecodeTextList(const Node& n, std::string_view path);
std::map<std::string, std::string> DecodeTextMap(const Node& n, std::string_view path);

// The entries of a mapping by key text, pointing into `n`. Throws for a node that is not a
// mapping and for a key given twice.
using Entries = std::map<std::string, const Node*, std::less<>>;
Entries MappingEntries(const Node& n, std::string_view path);

// "parent.key", or "key" at the top.
std::string JoinPath(std::string_view parent, std::string_view key);

}  // namespace zuvak::yaml
