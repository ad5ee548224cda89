// Standard Base64 with padding, as known_hosts files and key exports write it. Internal to the
// client layer.
#pragma once

#include <string>
#include <string_view>

namespace zuvak::gorlin::internal {

std::string EncodeBase64(std::string_view in);
// False for text that is not padded Base64.
bool DecodeBase64(std::string_view in, std::string& out);

}  // namespace zuvak::gorlin::internal
