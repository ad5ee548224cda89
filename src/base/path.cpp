/*
 * Handles slash-separated paths as plain text without asking the file system, so symbolic links
 * are not followed. Clean is the core: JoinAll and Dir pass their results through it, while Base,
 * Ext, Split and HasParentRef look at the text as it stands.
 */
#include "base/path.h"

namespace zuvak::base::path {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // `dotdot` is where ".." may no longer back up: after the root or after leading ".."s.
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // Taking a final "." here keeps the next test's path[r + 1] within the text.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element with its slash: "/a/b" shrinks to "/a", and "a" to nothing.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A kept ".." cannot be undone by the next one, so "a/../../b" ends as "../b".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinAll(std::span<const std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // An empty first element would otherwise put a "/" in front and make the path absolute.
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t i = path.rfind('/');
  if (i == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, i + 1)), std::string(path.substr(i + 1))};
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

// A trailing slash counts: "/a/b/" gives "/a/b", not "/a".
std::string Dir(std::string_view path) { return Clean(Split(path).first); }

std::string Ext(std::string_view path) {
  // Stopping at a slash keeps directory names out: "a.d/b" has no extension.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool HasParentRef(std::string_view path) {
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace zuvak::base::path
