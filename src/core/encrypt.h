// The scrambled form of passwords kept in topology files: "zUv6" followed by Base64 of a
// stamp-derived key head, the shifted stamp and the AES-CFB cipher text.
#pragma once

#include <string>
#include <string_view>

namespace zuvak::encrypt {

// The scrambled form of `text`; empty and already scrambled texts come back unchanged.
// Throws base::Error ("failed to encrypt text '<masked>': <cause>").
std::string Encrypt(std::string_view text);

// The plain text of a scrambled form; texts without the tag come back unchanged.
// Throws base::Error ("failed to decrypt text '<masked>': <cause>").
std::string Decrypt(std::string_view text);

namespace detail {
// Encrypt with a given stamp (eight digits) and stamp offset; lets tests build values as
// another build of the scrambler would have written them.
std::string EncryptWith(std::string_view text, std::string_view stamp, int offset);
}  // namespace detail

}  // namespace zuvak::encrypt
