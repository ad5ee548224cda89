// The table of embedded files that each program's generated index provides.
#pragma once

#include <span>

namespace zuvak::embed::detail {

struct Entry {
  const char* path;
  const char* begin;
  const char* end;
};

// Defined by the build-generated index of the program (see cmake/ZuvakEmbed.cmake).
std::span<const Entry> Entries();

}  // namespace zuvak::embed::detail
