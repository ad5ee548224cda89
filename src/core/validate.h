// Checks of names, paths and ports before they are used on the hosts or as directory names.
#pragma once

#include <string_view>

namespace zuvak::util {

// Throws errx 50206 when the path holds a blank or a shell special character; "" passes.
void ValidatePath(std::string_view path);
// Throws errx 4017 unless the name is one or more of letters, digits, "-", "_" and ".".
void ValidateName(std::string_view name);
// Throws errx 4002 for a port below 1024 or above 65534.
void CheckPort(int port);

}  // namespace zuvak::util
