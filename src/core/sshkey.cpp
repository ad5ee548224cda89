/*
 * Generates an RSA key through OpenSSL's EVP interface and returns it as two texts: the private
 * key as PEM and the public key as one authorized-keys line. GenerateKeyPair owns the key object
 * and lends it to the two encoders in turn. The public line wraps a binary blob of length-prefixed
 * fields in base64. OpenSSL objects sit in smart pointers, so an encoder that throws halfway
 * releases what it holds.
 */
#include "core/sshkey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>

#include "base/errors.h"

namespace zuvak::ssh {
namespace {

// The free function is a template argument, so the deleter holds no state. Its result is ignored,
// which lets BIO_free, which returns an int, fit too.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

void AppendUint32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void AppendString(std::string& out, std::string_view s) {
  AppendUint32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// An SSH mpint: big-endian, with a zero byte in front when the top bit is set.
void AppendMpint(std::string& out, const BIGNUM* bn) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  // SSH reads an mpint as signed, so a leading byte of 0x80 or more would make it negative. A
  // 2048-bit modulus has its top bit set and grows from 256 to 257 bytes.
  if (!bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(0, 1, '\0');
  AppendString(out, bytes);
}

BnPtr GetParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  // With `bn` null OpenSSL allocates the number, and the caller then owns it.
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw base::Error("read RSA key parameters");
  return BnPtr(bn);
}

std::string PrivatePEM(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    throw base::Error("encode PEM");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer and has no terminator, so it is copied by length
  // before `bio` goes.
  return std::string(data, static_cast<size_t>(len));
}

std::string AuthorizedKey(EVP_PKEY* key, std::string_view name) {
  std::string blob;
  // The blob's order is fixed by the key format: type name, exponent, modulus.
  AppendString(blob, "ssh-rsa");
  AppendMpint(blob, GetParam(key, OSSL_PKEY_PARAM_RSA_E).get());
  AppendMpint(blob, GetParam(key, OSSL_PKEY_PARAM_RSA_N).get());
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes and the resize drops: 279 bytes need 372 + 1.
  std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(blob.data()),
                                  static_cast<int>(blob.size()));
  b64.resize(static_cast<size_t>(len));
  return "ssh-rsa " + b64 + " zuvak_management_" + std::string(name) + "\n";
}

}  // namespace

KeyPair GenerateKeyPair(std::string_view name) {
  KeyPair pair;
  PkeyPtr key;
  try {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    if (!key) throw base::Error("RSA key generation failed");
    pair.private_pem = PrivatePEM(key.get());
  } catch (const std::exception&) {
    base::Wrap("failed to generate private key");
  }
  try {
    pair.public_line = AuthorizedKey(key.get(), name);
  } catch (const std::exception&) {
    base::Wrap("failed to generate public key");
  }
  return pair;
}

}  // namespace zuvak::ssh
