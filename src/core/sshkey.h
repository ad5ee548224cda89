// Fresh SSH key pairs for the program's own management access between hosts.
#pragma once

#include <string>
#include <string_view>

namespace zuvak::ssh {

struct KeyPair {
  std::string private_pem;  // PKCS#1 "RSA PRIVATE KEY" PEM text
  std::string public_line;  // "ssh-rsa <base64> zuvak_management_<name>\n"
};

// A new RSA-2048 key pair whose public line carries the comment "zuvak_management_<name>".
// Throws base::Error ("failed to generate private key: <cause>").
KeyPair GenerateKeyPair(std::string_view name);

}  // namespace zuvak::ssh
