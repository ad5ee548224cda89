// Read access to the data files compiled into the program (the embeds/ tree and davido images).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuvak::embed {

// Whether `path` (relative to the embedded root, "/"-separated) is an embedded file.
bool Exists(std::string_view path);

// Content of an embedded file; throws std::runtime_error naming the path when it is absent.
std::string_view Read(std::string_view path);

// Names (not paths) of the files and folders directly inside `dir` ("" or "." for the root),
// sorted; throws when no embedded file lies under `dir`.
std::vector<std::string> List(std::string_view dir);

// Every embedded file path, sorted.
std::vector<std::string> Paths();

}  // namespace zuvak::embed
