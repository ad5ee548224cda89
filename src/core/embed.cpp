#include "core/embed.h"

#include <algorithm>
#include <stdexcept>

#include "core/embed_table.h"

namespace zuvak::embed {
namespace {

std::string_view Trim(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  while (dir.starts_with("./")) dir.remove_prefix(2);
  if (dir == ".") return {};
  return dir;
}

const detail::Entry* Find(std::string_view path) {
  path = Trim(path);
  for (const auto& e : detail::Entries()) {
    if (path == e.path) return &e;
  }
  return nullptr;
}

}  // namespace

bool Exists(std::string_view path) { return Find(path) != nullptr; }

std::string_view Read(std::string_view path) {
  const auto* e = Find(path);
  if (e == nullptr) throw std::runtime_error("open " + std::string(path) + ": file does not exist");
  return {e->begin, static_cast<size_t>(e->end - e->begin)};
}

std::vector<std::string> List(std::string_view dir) {
  dir = Trim(dir);
  std::vector<std::string> names;
  for (const auto& e : detail::Entries()) {
    std::string_view p = e.path;
    if (!dir.empty()) {
      if (!p.starts_with(dir) || p.size() <= dir.size() || p[dir.size()] != '/') continue;
      p.remove_prefix(dir.size() + 1);
    }
    names.emplace_back(p.substr(0, p.find('/')));
  }
  if (names.empty()) throw std::runtime_error("open " + std::string(dir) + ": file does not exist");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> Paths() {
  std::vector<std::string> out;
  for (const auto& e : detail::Entries()) out.emplace_back(e.path);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zuvak::embed
