// The database password policy: length bounds in bytes, a minimum number of character classes
// (digits, lower case, upper case, specials) and no quote characters. Shared by the password
// prompts and the topology validation.
#pragma once

#include <string_view>

namespace zuvak::password {

// Throws base::Error with the policy's "BAD PASSWORD: ..." message for the first rule broken.
void Check(int min_length, int max_length, int min_classes, std::string_view password);

}  // namespace zuvak::password
