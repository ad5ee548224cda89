/*
 * Checks the scrambling of passwords, where a value is the tag zUv6 followed by base64 of a
 * payload. Encrypt and Decrypt are first run as a pair, then Decrypt alone is given payloads
 * damaged one part at a time. Payload and FromPayload take a value apart and rebuild it, so a test
 * can reach one layer while the layers around it stay valid. The errors are checked both for
 * naming the cause and for not revealing the value.
 */
#include "core/encrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "base/errors.h"

namespace zuvak::encrypt {
namespace {

std::string B64(const std::string& raw) {
  // EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte; its result does not
  // count that NUL, so the resize removes it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unb64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  // EVP_DecodeBlock counts in whole groups of three and returns zero bytes for the padding, so one
  // byte is taken off for each "=". The input has to be well-formed base64.
  out.resize(static_cast<size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

// The payload of a scrambled value: head (8), shifted stamp (8), URL-safe cipher text.
std::string Payload(const std::string& scrambled) { return Unb64(scrambled.substr(4)); }
std::string FromPayload(const std::string& payload) { return "zUv6" + B64(payload); }

TEST(EncryptTest, RoundTripAndLengths) {
  const struct {
    std::string plain;
    // A length of 0 means that the length is not checked. For 84: "a" is padded to 16 bytes, with
    // the vector 32, which is 43 characters unpadded; 16 more for head and stamp give 59, base64
    // makes 80 of them, and the tag adds 4.
    size_t len;
  } cases[] = {{"a", 84},
               {"Gauss_123", 84},
               {"exactly16bytes!!", 112},  // a whole block of padding
               {"p\xc3\xa4ss \xe5\xaf\x86\xe7\xa0\x81$'\"", 84},
               {std::string(40, 'x'), 0}};
  for (const auto& c : cases) {
    const std::string s = Encrypt(c.plain);
    EXPECT_TRUE(s.starts_with("zUv6")) << s;
    if (c.len != 0) {
      EXPECT_EQ(s.size(), c.len) << c.plain;
    }
    EXPECT_EQ(Decrypt(s), c.plain);
  }
}

TEST(EncryptTest, TagRules) {
  EXPECT_EQ(Encrypt(""), "");
  EXPECT_EQ(Decrypt(""), "");
  const std::string once = Encrypt("secret");
  // A value that already has the tag is returned unchanged, so encrypting twice does no harm.
  EXPECT_EQ(Encrypt(once), once);
  EXPECT_NE(Encrypt("secret"), once);  // a fresh vector every time
  // The tag must stand whole, in this case, at the very start; anything else is taken as plain
  // text and returned as it is.
  for (const char* plain : {"zUv", "zuv6abc", "ZUV6abc", "plain text", " zUv6x"}) {
    EXPECT_EQ(Decrypt(plain), plain);
  }
}

TEST(EncryptTest, ValuesWithAnotherStampOffsetDecrypt) {
  // Decrypt is not told the offset, so it has to work it out from the value itself.
  for (int offset : {1, 5, 17, 42, 70}) {
    const std::string s = detail::EncryptWith("Passw0rd!", "05141425", offset);
    EXPECT_EQ(Decrypt(s), "Passw0rd!") << offset;
  }
}

// A decryption error names the value only through its mask.
void ExpectDecryptFails(const std::string& scrambled, const std::string& cause_part) {
  try {
    Decrypt(scrambled);
    FAIL() << "no error for " << scrambled;
  } catch (const base::Error& e) {
    const std::string text = e.what();
    const std::string masked = scrambled.substr(0, 2) + "*****" + scrambled.back();
    EXPECT_TRUE(text.starts_with("failed to decrypt text '" + masked + "': ")) << text;
    EXPECT_NE(text.find(cause_part), std::string::npos) << text;
    // A short value such as "zUv6" has nothing after the tag, and an empty string is found in any
    // text, so the check would fail for no reason.
    if (scrambled.size() > 8) {
      EXPECT_EQ(text.find(scrambled.substr(4)), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("Secret"), std::string::npos) << text;
  }
}

TEST(EncryptTest, CorruptionsFailWithoutShowingTheSecret) {
  const std::string good = Encrypt("Secret-pw");
  const std::string payload = Payload(good);
  ASSERT_EQ(payload.size(), 59u);

  ExpectDecryptFails("zUv6", "too short");
  ExpectDecryptFails("zUv6!!not-base64!!", "illegal base64 data");
  // Cutting three characters leaves 77 after the tag, which is no multiple of four.
  ExpectDecryptFails(good.substr(0, good.size() - 3), "illegal base64 data");
  ExpectDecryptFails(FromPayload(payload.substr(0, 10)), "too short");

  std::string head = payload;
  // The replacement is chosen to differ from the letter that is there, so the head is changed
  // whatever Encrypt produced.
  head[0] = head[0] == 'a' ? 'b' : 'a';
  ExpectDecryptFails(FromPayload(head), "stamp");
  std::string stamp = payload;
  stamp[9] = static_cast<char>(0x90);  // no offset turns it back into a digit
  ExpectDecryptFails(FromPayload(stamp), "stamp");

  // The 16 characters of head and stamp stay intact here, so the failures below come from the
  // cipher text.
  const std::string front = payload.substr(0, 16);
  // Cipher text of the vector alone, and of a length that is not whole blocks.
  ExpectDecryptFails(FromPayload(front + "AAAAAAAAAAAAAAAAAAAAAA"), "too short");
  ExpectDecryptFails(FromPayload(front + "AAAAAAAAAAAAAAAAAAAAAAAAAAA"),
                     "blocksize must be multiple");
  // The outer base64 is valid; the asterisk breaks the inner one.
  ExpectDecryptFails(FromPayload(front + "A*AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"),
                     "illegal base64 data");

  // Cipher feedback: a flipped bit in the last cipher byte flips the last pad byte.
  std::string cipher = payload.substr(16);
  // The cipher text uses the URL-safe alphabet without padding, so both are converted for Unb64:
  // 43 characters need one "=". The outer % 4 gives no padding when the length is already a
  // multiple of four.
  std::string raw = Unb64([&] {
    std::string t = cipher;
    for (char& c : t) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return t + std::string((4 - t.size() % 4) % 4, '=');
  }());
  ASSERT_EQ(raw.size(), 32u);
  raw.back() = static_cast<char>(raw.back() ^ 1);
  std::string damaged = B64(raw);
  // The way back to the URL-safe, unpadded form, so that only the flipped bit differs from a good
  // value.
  for (char& c : damaged) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (damaged.ends_with("=")) damaged.pop_back();
  ExpectDecryptFails(FromPayload(front + damaged), "unpad error");
}

}  // namespace
}  // namespace zuvak::encrypt
