/*
 * Checks that values packed by a format string give exact little-endian bytes and that a Reader
 * gets them back in the same order. A CRC-32 of the body is put in front as four bytes, so reading
 * starts with it.
 */
#include "core/binpack.h"

#include <gtest/gtest.h>

#include "support/error_text.h"

namespace zuvak::binpack {
namespace {

using zuvak::testing::ErrorOf;

TEST(Binpack, PacksLittleEndianAndChecksums) {
  Buffer b;
  b.Pack("Ii2q3s",
         {int64_t{0x1'0000'0102}, int64_t{-1}, int64_t{-2}, int64_t{3}, std::string("ab")});
  // The length 27 is passed because the bytes contain NULs: 4 for I, 4 for i, 16 for 2q and 3 for
  // 3s. The first value keeps its low 32 bits, 0x102.
  EXPECT_EQ(b.Bytes(), std::string("\x02\x01\0\0\xff\xff\xff\xff"
                                   "\xfe\xff\xff\xff\xff\xff\xff\xff"
                                   "\x03\0\0\0\0\0\0\0"
                                   "ab\0",
                                   27));
  const std::string body = b.Bytes();
  b.PackCRC();
  // The IEEE CRC-32 of "123456789" is cbf43926.
  EXPECT_EQ(CRC32("123456789"), 0xcbf43926u);
  EXPECT_EQ(b.Bytes().substr(4), body);
  Reader r(b.Bytes());
  EXPECT_EQ(static_cast<uint32_t>(r.I32()), CRC32(body));
  EXPECT_EQ(r.I32(), 0x102);
  EXPECT_EQ(r.I32(), -1);
  EXPECT_EQ(r.I64(), -2);
  r.Skip(8);
  EXPECT_EQ(r.Text(3), "ab");
  EXPECT_EQ(r.Consumed(), 31u);
  EXPECT_EQ(ErrorOf([&] { r.I32(); }), "Expected size is bigger than actual size of message");
}

TEST(Binpack, RefusesWhatDoesNotFit) {
  Buffer b;
  const std::vector<std::pair<std::string, std::vector<Value>>> cases = {
      {"2s", {std::string("abc")}},
      {"I", {std::string("x")}},
      {"s", {int64_t{1}}},
      {"II", {int64_t{1}}},
      {"I", {int64_t{1}, int64_t{2}}},
      {"x", {int64_t{1}}},
      {"4", {}},
  };
  for (const auto& [format, values] : cases) {
    EXPECT_NE(ErrorOf([&] { b.Pack(format, values); }), "") << format;
  }
  // A refused Pack leaves no bytes behind, even for "II", where the first value fits and the
  // second is lacking.
  EXPECT_EQ(b.Size(), 0u);
}

}  // namespace
}  // namespace zuvak::binpack
