// POSIX paths as Go's path package treats them: lexical cleaning, joining and splitting, used for
// remote paths (always "/") and local ones alike.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zuvak::base::path {

// The shortest equivalent path: repeated slashes, "." and inner ".." removed, no trailing slash;
// ".." at the root stays at the root; "" gives ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinAll(std::span<const std::string_view> elems);
template <typename... S>
std::string Join(const S&... elems) {
  const std::string_view list[] = {std::string_view(elems)...};
  return JoinAll(list);
}

// The last element, trailing slashes removed: "/a/b/" -> "b", "/" -> "/", "" -> ".".
std::string Base(std::string_view path);
// All but the last element, cleaned: "/a/b" -> "/a", "a" -> ".", "/" -> "/".
std::string Dir(std::string_view path);
// The extension of the last element, with its dot, or "".
std::string Ext(std::string_view path);
// Split after the last slash: {"dir/", "file"}; dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);
inline bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }
// Whether an element of the path is "..": "/opt/../etc", "../x", "a/..".
bool HasParentRef(std::string_view path);

}  // namespace zuvak::base::path
