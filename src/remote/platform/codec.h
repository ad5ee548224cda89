// Reading the platform's YAML files: small typed accessors over the parsed tree, shared by the
// catalogue and OS profile loaders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "remote/platform/repo.h"
#include "topology/yaml/decode.h"

namespace zuvak::platform::codec {

// The text at `key` ("" when absent or null).
std::string Text(const yaml::Entries& e, std::string_view key, std::string_view path);
int64_t Int(const yaml::Entries& e, std::string_view key, std::string_view path);
// The node at `key`, or nullptr when absent or null.
const yaml::Node* Child(const yaml::Entries& e, std::string_view key);
// The items of a sequence (none for null); throws for another kind.
const std::vector<yaml::Node>& Items(const yaml::Node* n, std::string_view path);
std::string ItemPath(std::string_view path, size_t i);

AvailableVendor DecodeAvailableVendor(const yaml::Node& n, std::string_view path);

}  // namespace zuvak::platform::codec
