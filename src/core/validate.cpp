#include "core/validate.h"

#include "core/errx.h"

namespace zuvak::util {
namespace {

constexpr std::string_view kIllegalPathChars = " |;&$<>`\\'\"{}()[]~*?!\n";

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

void ValidatePath(std::string_view path) {
  if (path.find_first_of(kIllegalPathChars) != std::string_view::npos) {
    throw errx::ErrIllegalPathChars.WithArgs(path);
  }
}

void ValidateName(std::string_view name) {
  bool ok = !name.empty();
  for (char c : name) ok = ok && IsNameChar(c);
  if (!ok) throw errx::ErrInvalidName.WithArgs(name);
}

void CheckPort(int port) {
  if (port < 1024 || port > 65534) throw errx::ErrInvalidDBPort.WithArgs(port);
}

}  // namespace zuvak::util
