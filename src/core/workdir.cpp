#include "core/workdir.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/file.h"

namespace zuvak::file {

std::string Getwd() {
  const std::unique_ptr<char, decltype(&free)> cwd(::getcwd(nullptr, 0), &free);
  if (!cwd) throw PathError("getwd", "", errno);
  return cwd.get();
}

}  // namespace zuvak::file
