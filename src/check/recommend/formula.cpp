#include "check/recommend/formula.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"

namespace zuvak::recommend {
namespace {

// Recursive descent over the grammar the rules use, in doubles:
//   expr   = term { ("+" | "-") term }
//   term   = unary { ("*" | "/") unary }
//   unary  = ("+" | "-") unary | number | "(" expr ")"
// Numbers are decimal, with an optional fraction and exponent; blanks may stand between tokens.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  double Parse() {
    skipBlanks();
    if (pos_ == text_.size()) fail("empty expression");
    const double v = expr(0);
    skipBlanks();
    if (pos_ != text_.size()) fail(base::Sprintf("unexpected '%s'", std::string(1, text_[pos_])));
    return v;
  }

 private:
  // Deep enough for any formula a person writes, shallow enough for the stack.
  static constexpr int kMaxDepth = 200;

  [[noreturn]] void fail(const std::string& what) const {
    throw base::Error(base::Sprintf("%s at position %d", what, pos_ + 1));
  }

  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  // The next token's first character after blanks, 0 at the end.
  char peek() {
    skipBlanks();
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  double expr(int depth) {
    double v = term(depth);
    for (char c = peek(); c == '+' || c == '-'; c = peek()) {
      ++pos_;
      const double r = term(depth);
      v = c == '+' ? v + r : v - r;
    }
    return v;
  }

  double term(int depth) {
    double v = unary(depth);
    for (char c = peek(); c == '*' || c == '/'; c = peek()) {
      ++pos_;
      const double r = unary(depth);
      v = c == '*' ? v * r : v / r;
    }
    return v;
  }

  double unary(int depth) {
    if (depth > kMaxDepth) fail("expression nested too deeply");
    const char c = peek();
    if (c == '+' || c == '-') {
      ++pos_;
      const double v = unary(depth + 1);
      return c == '-' ? -v : v;
    }
    if (c == '(') {
      ++pos_;
      const double v = expr(depth + 1);
      if (peek() != ')') fail("missing ')'");
      ++pos_;
      return v;
    }
    if (c == '\0') fail("unexpected end of expression");
    return number();
  }

  double number() {
    const char* begin = text_.data() + pos_;
    const char* end = text_.data() + text_.size();
    // Unlike strtod, from_chars ignores the locale's decimal separator.
    // from_chars would also take "inf" and "nan".
    if (!std::isdigit(static_cast<unsigned char>(*begin)) && *begin != '.') {
      fail(base::Sprintf("unexpected '%s'", std::string(1, *begin)));
    }
    double v = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, v, std::chars_format::general);
    if (ptr == begin) fail(base::Sprintf("unexpected '%s'", std::string(1, *begin)));
    if (ec == std::errc::result_out_of_range) fail("number out of range");
    pos_ += static_cast<size_t>(ptr - begin);
    return v;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

double EvalFormula(const std::string& expr) { return Parser(expr).Parse(); }

std::string ReplaceMemoryMacro(const std::string& text, int64_t kb) {
  if (!base::Contains(text, "TOTAL_MEMORY")) return text;
  const std::string formula = base::ReplaceAll(text, "TOTAL_MEMORY", std::to_string(kb));
  double v = 0;
  try {
    v = EvalFormula(formula);
  } catch (const std::exception& e) {
    throw base::Error(base::Sprintf("parse formula '%s' failed, error: %s", formula, e.what()));
  }
  return std::to_string(static_cast<int64_t>(std::trunc(v)));
}

}  // namespace zuvak::recommend
