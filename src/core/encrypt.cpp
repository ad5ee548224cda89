/*
 * Turns a password into tagged text and back. Encrypting takes the local time as an eight-digit
 * stamp, joins the first eight hex digits of its MD5 to it as the 16-byte AES key, and packs
 * digest head, shifted stamp and cipher text into Base64. Decrypting takes the head and stamp back
 * out of the payload, so no key is passed in. Two Base64 alphabets are in play: the URL one for
 * the inner cipher text, the standard one for the whole payload.
 */
#include "core/encrypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/util.h"

namespace zuvak::encrypt {
namespace {

// Marks a value as scrambled in both directions; with another tag, stored values would come back
// from Decrypt unchanged.
constexpr std::string_view kTag = "zUv6";
// Added to every stamp digit; values written with another small offset stay readable because
// Decrypt finds the offset through the digest head.
constexpr int kStampOffset = 17;
constexpr size_t kBlock = 16;
// Length of the stamp and of the digest head alike; together they must make the 16 bytes that
// AES-128 reads as its key.
constexpr size_t kStampLen = 8;

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeBase64(std::string_view in, const char* alphabet) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

[[noreturn]] void CorruptInput(size_t at) {
  throw base::Error(base::Sprintf("illegal base64 data at input byte %d", at));
}

// Padded Base64 as Go's standard decoders read it.
std::string DecodeBase64(std::string_view in, const char* alphabet) {
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(alphabet[i])] = i;
  if (in.size() % 4 != 0) CorruptInput(in.size() / 4 * 4);
  std::string out;
  for (size_t q = 0; q < in.size(); q += 4) {
    const bool last = q + 4 == in.size();
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = in[q + j];
      // Padding counts only at the end of the last group: as its fourth character, or as the third
      // when the fourth is padding too.
      if (c == '=' && last && j >= 2 && (j == 3 || in[q + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      const int d = value[static_cast<uint8_t>(c)];
      if (d < 0 || pad > 0) CorruptInput(q + j);
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // In "QQ==" both letters stand for 16, so v is 0x410000 and, with two pads, just the byte 0x41
    // ("A") comes out.
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::string removeBase64Padding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string addBase64Padding(std::string s) {
  // 43 characters get one "=" back. A remainder of 1 gets three, which DecodeBase64 then rejects.
  if (s.size() % 4 != 0) s.append(4 - s.size() % 4, '=');
  return s;
}

std::string md5Encrypt(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw base::Error("md5 digest failed");
  }
  std::string out;
  base::AppendHex(out, std::string_view(reinterpret_cast<const char*>(digest), len));
  return out;
}

std::string convertTime(std::string_view stamp, int offset) {
  std::string out(stamp);
  // With offset 17, "0" becomes "A" and "9" becomes "J", so the stamp "03151230" turns into
  // "ADBFBCDA".
  for (char& c : out) c = static_cast<char>(c + offset);
  return out;
}

std::string reverseTime(std::string_view shifted, int offset) {
  return convertTime(shifted, -offset);
}

std::string pad(std::string_view text) {
  // Between 1 and 16 bytes are added: 5 characters get eleven bytes of value 11, and a full block
  // gets another 16, so unpad can rely on a last length byte.
  const size_t n = kBlock - text.size() % kBlock;
  std::string out(text);
  out.append(n, static_cast<char>(n));
  return out;
}

// A complete PKCS#7 check, so a wrong key or a damaged value is refused instead of cut.
std::string unpad(std::string text) {
  const size_t n = text.empty() ? 0 : static_cast<uint8_t>(text.back());
  // The range is checked before the loop, since n comes from decrypted data and indexes back from
  // the end.
  bool ok = n >= 1 && n <= kBlock && n <= text.size();
  for (size_t i = 0; ok && i < n; ++i) ok = static_cast<uint8_t>(text[text.size() - 1 - i]) == n;
  if (!ok)
    throw base::Error("unpad error. This could happen when incorrect encryption key is used");
  text.erase(text.size() - n);
  return text;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Runs both directions. The key and iv must point at 16 bytes each, because OpenSSL gets no length
// for them.
std::string Cfb(std::string_view key, std::string_view iv, std::string_view in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(in.size() + kBlock, '\0');
  int len = 0, final_len = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* i = reinterpret_cast<const unsigned char*>(in.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, k, v, encrypt) != 1 ||
      EVP_CipherUpdate(ctx.get(), o, &len, i, static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + len, &final_len) != 1) {
    throw base::Error("aes cipher failed");
  }
  out.resize(static_cast<size_t>(len + final_len));
  return out;
}

std::string aesEncrypt(std::string_view text, std::string_view key) {
  std::string iv(kBlock, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), kBlock) != 1) {
    throw base::Error("random source failed");
  }
  // The random IV goes in front of the cipher text, where aesDecrypt reads it: a password of 8
  // characters makes 16 + 16 bytes, or 43 characters without padding.
  return removeBase64Padding(EncodeBase64(iv + Cfb(key, iv, pad(text), true), kURLAlphabet));
}

std::string aesDecrypt(std::string_view text, std::string_view key) {
  const std::string raw = DecodeBase64(addBase64Padding(std::string(text)), kURLAlphabet);
  if (raw.size() % kBlock != 0) {
    throw base::Error("blocksize must be multiple of decoded message length");
  }
  // The least is the IV plus one block, as pad never gives an empty result.
  if (raw.size() < 2 * kBlock) throw base::Error("ciphertext too short");
  const std::string_view all(raw);
  return unpad(Cfb(key, all.substr(0, kBlock), all.substr(kBlock), false));
}

std::string Stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  // Month, day, hour and minute with leading zeros: always the eight digits that the key needs.
  std::strftime(buf, sizeof(buf), "%m%d%H%M", &local);
  return buf;
}

std::string Scramble(std::string_view text, std::string_view stamp, int offset) {
  const std::string head = md5Encrypt(stamp).substr(0, kStampLen);
  const std::string cipher = aesEncrypt(text, head + std::string(stamp));
  return std::string(kTag) + EncodeBase64(head + convertTime(stamp, offset) + cipher, kStdAlphabet);
}

std::string Unscramble(std::string_view text) {
  const std::string payload = DecodeBase64(text.substr(kTag.size()), kStdAlphabet);
  if (payload.size() < 2 * kStampLen) throw base::Error("scrambled text too short");
  const std::string head = payload.substr(0, kStampLen);
  const std::string shifted = payload.substr(kStampLen, kStampLen);
  // The offset is whatever turns the shifted digits back into the stamp that the head digests.
  for (int offset = 1; offset < 128 - '9'; ++offset) {
    // Offsets run from 1 to 70, since 128 - 57 is 71; the highest still lifts "9" to no more than
    // 127.
    const std::string stamp = reverseTime(shifted, offset);
    bool digits = true;
    for (char c : stamp) digits = digits && c >= '0' && c <= '9';
    // Digits alone are not enough, as several offsets can give them; the digest head picks the
    // right one.
    if (!digits || md5Encrypt(stamp).compare(0, kStampLen, head) != 0) continue;
    return aesDecrypt(std::string_view(payload).substr(2 * kStampLen), head + stamp);
  }
  throw base::Error("the stamp does not match its digest");
}

}  // namespace

std::string Encrypt(std::string_view text) {
  if (text.empty() || text.starts_with(kTag)) return std::string(text);
  try {
    return Scramble(text, Stamp(), kStampOffset);
  } catch (const std::exception&) {
    base::Wrap(base::Sprintf("failed to encrypt text '%s'", util::MaskString(text)));
  }
}

std::string Decrypt(std::string_view text) {
  if (text.size() < kTag.size() || !text.starts_with(kTag)) return std::string(text);
  try {
    return Unscramble(text);
  } catch (const std::exception&) {
    // The scrambled form is reversible, so it is masked like the password itself.
    base::Wrap(base::Sprintf("failed to decrypt text '%s'", util::MaskString(text)));
  }
}

namespace detail {
// Skips the empty and tag tests of Encrypt. Decrypt finds the offset just when it lies between 1
// and 70.
std::string EncryptWith(std::string_view text, std::string_view stamp, int offset) {
  return Scramble(text, stamp, offset);
}
}  // namespace detail

}  // namespace zuvak::encrypt
