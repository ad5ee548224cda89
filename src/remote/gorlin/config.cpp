/*
 * Turns keys, logins and addresses into the forms the connection code uses, as plain functions
 * that share no state.
 */
#include "remote/gorlin/config.h"

#include <openssl/evp.h>

#include "base/strings.h"
#include "remote/gorlin/base64.h"

namespace zuvak::gorlin {

std::string PublicKey::Base64() const { return internal::EncodeBase64(Blob); }

std::string PublicKey::Fingerprint() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(Blob.data(), Blob.size(), digest, &len, EVP_sha256(), nullptr);
  // A SHA-256 digest has 32 bytes, so its Base64 is 44 characters with one "=" at the end, and 43
  // remain.
  std::string b64 =
      internal::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

AuthMethod PublicKeys(Signer signer) {
  AuthMethod m;
  // A new AuthMethod starts as kPassword, so the kind has to be set along with the signer.
  m.kind = AuthMethod::Kind::kPublicKey;
  m.signer = std::move(signer);
  return m;
}

AuthMethod Password(std::string password) {
  AuthMethod m;
  m.kind = AuthMethod::Kind::kPassword;
  m.password = std::move(password);
  return m;
}

std::string JoinHostPort(const std::string& host, unsigned port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::pair<std::string, unsigned> SplitHostPort(const std::string& hostport) {
  std::string host = hostport;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close != std::string::npos) {
      // The port is cut out before host is overwritten: "[::1]:2222" has close at 4, giving "2222"
      // and then "::1".
      if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    }
  } else if (const auto colon = host.rfind(':');
             colon != std::string::npos && host.find(':') == colon) {
    // Reached only with exactly one colon; a bare "fe80::1" stays whole and gets port 22.
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  unsigned p = 22;
  if (!port.empty()) {
    try {
      p = static_cast<unsigned>(base::Atoi(port));
    } catch (const std::exception&) {
      // A port that Atoi rejects falls back to 22 instead of failing the call.
      p = 22;
    }
  }
  return {host, p};
}

}  // namespace zuvak::gorlin
