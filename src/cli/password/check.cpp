/*
 * Tests a password against the limits the caller passes and throws at the first rule it breaks.
 * The order is empty, too short, too long, quotes, then character classes, so a short password
 * with a quote is reported as short.
 */
#include "cli/password/check.h"

#include <string>

#include "base/errors.h"
#include "base/format.h"

namespace zuvak::password {
namespace {

// The special characters that count as a class; other bytes (blanks, non-ASCII) count nowhere.
constexpr std::string_view kSpecials = "]~!@#$%^&*()_=+\\|[{};:,<.>/?-";

}  // namespace

void Check(int min_length, int max_length, int min_classes, std::string_view password) {
  if (password.empty()) throw base::Error("BAD PASSWORD: password can not be empty");
  // Counts bytes, so a two-byte UTF-8 letter adds two. The signed type keeps the comparisons with
  // the int limits signed.
  const auto length = static_cast<int64_t>(password.size());
  if (length < min_length) {
    throw base::Error(
        base::Sprintf("BAD PASSWORD: The password is shorter than %d characters", min_length));
  }
  if (length > max_length) {
    throw base::Error(
        base::Sprintf("BAD PASSWORD: The password is longer than %d characters", max_length));
  }
  bool digit = false, lower = false, upper = false, special = false, quote = false;
  // One pass sets all flags; "abc1" ends with digit and lower set, which makes two classes.
  for (char c : password) {
    digit |= c >= '0' && c <= '9';
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    special |= kSpecials.find(c) != std::string_view::npos;
    quote |= c == '\'' || c == '"';
  }
  if (quote) {
    throw base::Error("BAD PASSWORD: password cannot contain single quote or double quote\"");
  }
  const int classes = int{digit} + int{lower} + int{upper} + int{special};
  // A minimum of zero or less passes here, and one above four cannot be met.
  if (classes < min_classes) {
    throw base::Error(base::Sprintf(
        "BAD PASSWORD: password must contain at least %d character categories among the "
        "following:\n"
        "  - Uppercase characters (A-Z)\n"
        "  - Lowercase characters (a-z)\n"
        "  - Digits (0-9)\n"
        "  - Special characters (~!@#$%%^&*()-_=+\\|[{}];:,<.>/?)",
        min_classes));
  }
}

}  // namespace zuvak::password
