/*
 * Runs the password check over accepted and refused passwords and compares the exact error text,
 * so both the rules and the order in which they apply are pinned.
 */
#include "cli/password/check.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"

namespace zuvak::password {
namespace {

// Check reports a refusal by throwing, so an empty string here means the password was accepted.
// Other exception types are not caught.
std::string CheckText(std::string_view pw) {
  try {
    Check(8, 15, 3, pw);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

constexpr const char* kCategories =
    "BAD PASSWORD: password must contain at least 3 character categories among the following:\n"
    "  - Uppercase characters (A-Z)\n"
    "  - Lowercase characters (a-z)\n"
    "  - Digits (0-9)\n"
    "  - Special characters (~!@#$%^&*()-_=+\\|[{}];:,<.>/?)";

// When several rules are broken the first one wins: empty, too short, too long, quotes, then
// categories. The upper limit counts bytes: eight two-byte letters make 16, over 15.
TEST(PasswordCheckTest, PolicyInOrder) {
  const struct {
    std::string password;
    std::string want;
  } cases[] = {
      {"", "BAD PASSWORD: password can not be empty"},
      {"Abcdef1", "BAD PASSWORD: The password is shorter than 8 characters"},
      {"Ab'def1", "BAD PASSWORD: The password is shorter than 8 characters"},  // length first
      {"Abcdefg1", ""},
      {"Abcdefghijklm1x", ""},  // 15 bytes
      {"Abcdefghijklm1xy", "BAD PASSWORD: The password is longer than 15 characters"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",  // 8 runes, 16 bytes
       "BAD PASSWORD: The password is longer than 15 characters"},
      {"Abcd'fgh1", "BAD PASSWORD: password cannot contain single quote or double quote\""},
      {"Abcd\"fgh1", "BAD PASSWORD: password cannot contain single quote or double quote\""},
      {"abcdefgh12", kCategories},
      {"abcdefgh]1", ""},           // "]" is a special character
      {"abcdefgh\\1", ""},          // so is the backslash
      {"abcdefgh 1", kCategories},  // a blank counts towards no class
      {"ABCDEFGH-1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckText(c.password), c.want) << c.password;
}

TEST(PasswordCheckTest, BoundsAreArguments) {
  // "abc" is exactly at the maximum of 3 and has one category, so only asking for two refuses it.
  EXPECT_NO_THROW(Check(1, 3, 1, "abc"));
  EXPECT_THROW(Check(1, 3, 2, "abc"), base::Error);
}

}  // namespace
}  // namespace zuvak::password
