/*
 * Converts through OpenSSL's one-shot block functions, sizing each string for the most they write
 * and then cutting it to the real length.
 */
#include "remote/gorlin/base64.h"

#include <openssl/evp.h>

namespace zuvak::gorlin::internal {

std::string EncodeBase64(std::string_view in) {
  // Four characters per started group of three bytes, plus the NUL that OpenSSL appends: 4 bytes
  // need 8 + 1.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool DecodeBase64(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  out.resize(in.size() / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return false;
  // OpenSSL counts padding as decoded zero bytes: "TQ==" returns 3, less 2 leaves one byte.
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

}  // namespace zuvak::gorlin::internal
