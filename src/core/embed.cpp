/*
 * Looks up, lists and copies out files held in a table linked into the program. Read returns a
 * view into that table's bytes without copying, and DumpToTmpFile builds on it for users that need
 * a real file. Lookups scan the table entry by entry, so it need not be sorted; List and Paths
 * sort their own results.
 */
#include "core/embed.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/embed_table.h"
#include "core/env.h"
#include "core/fd.h"
#include "core/i18n.h"

namespace zuvak::embed {
namespace {

// Trailing slashes go first, so "./" shrinks to "." and then to the empty root name. A leading "/"
// stays, so "/a" does not match "a".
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
      // The character after the prefix must be a slash, or "ab/c" would count as lying under "a";
      // the size test keeps that index in range.
      if (!p.starts_with(dir) || p.size() <= dir.size() || p[dir.size()] != '/') continue;
      p.remove_prefix(dir.size() + 1);
    }
    // A folder turns up once for each file below it, which is why duplicates are erased after
    // sorting.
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

std::string GetDAVIDOPath(std::string_view arch) {
  std::string lower = base::ToLower(arch);
  if (lower == "amd64" || lower == "x86_64") return "davido/davido_amd64";
  if (lower == "arm64" || lower == "aarch64") return "davido/davido_arm64";
  if (lower == "ppc64") return "davido/davido_ppc64";
  if (lower == "ppc64le") return "davido/davido_ppc64le";
  throw base::Error(base::Sprintf(i18n::T("davido not support arch '%s'"), arch));
}

std::string DumpToTmpFile(std::string_view name) {
  std::string_view data = Read(name);
  std::string tmpl = env::TempDir() + "/zuvak_embeds_XXXXXX.tmp";
  // The 4 is the length of ".tmp"; mkstemps overwrites the X letters in tmpl, which then holds the
  // real path.
  int fd = mkstemps(tmpl.data(), 4);
  if (fd < 0) {
    throw base::Error("open " + tmpl + ": " + std::strerror(errno));
  }
  if (const int err = WriteAll(fd, data)) {
    close(fd);
    unlink(tmpl.c_str());  // nobody could remove a partial copy whose path is never returned
    throw base::Error("write " + tmpl + ": " + std::strerror(err));
  }
  if (close(fd) != 0) throw base::Error("close " + tmpl + ": " + std::strerror(errno));
  return tmpl;
}

}  // namespace zuvak::embed
