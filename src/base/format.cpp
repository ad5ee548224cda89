/*
 * Formats operands by Go's Printf and Print rules, including the error text Go puts in the output
 * for bad calls. DoPrintf reads one directive at a time into f_, picks the operand and hands it to
 * PrintArg, which dispatches on its kind to the Fmt methods; these build the text and let Pad
 * write it to buf. Flags stay in f_ while a list or map is printed, so a method that changes them
 * for one element puts them back. The free functions above Printer do the quoting and the float
 * digits and know nothing of its flags.
 */
#include "base/format.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/strings.h"
#include "base/utf8.h"

namespace zuvak::base {
namespace {

using utf8::AppendRune;
using utf8::DecodeRune;
using utf8::kRuneError;
using utf8::RuneCount;

// Index 16 holds the letter of the hex prefix, so that x or X follows the case of the digits.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";
// Widths and precisions beyond this are treated as malformed, as Go does.
constexpr int kTooLarge = 1000000;

// Go's unicode.IsPrint without the tables: control, separator, format and private-use runes are
// not printable; unassigned ones are taken as printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1 || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return r <= 0x10FFFF;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  char buf[16];
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    const char byte = static_cast<char>(r);
    AppendHex(out, std::string_view(&byte, 1));
    return;
  }
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x10000) {
    snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out(1, quote);
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    const char32_t r = DecodeRune(s, i, &w);
    // Width 1 tells a byte that is not valid UTF-8 from a real U+FFFD, which takes three bytes;
    // the byte is shown in hex so that its value is not lost.
    if (w == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, s.substr(i, 1));
      continue;
    }
    AppendEscapedRune(out, r, quote, ascii_only);
  }
  out += quote;
  return out;
}

// A raw string has no escapes, so whatever would be unreadable or end it rules it out: control
// characters other than tab, backquotes, invalid UTF-8 and the byte order mark.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    const char32_t r = DecodeRune(s, i, &w);
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  bool sharp_v = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// Decimal digits of a float: value = 0.d[0]d[1]... * 10^dp, no trailing zeros.
struct Digits {
  std::string d;
  int dp = 0;
};

// `sig` significant digits, or the shortest that reads back when sig < 0.
Digits DecimalDigits(double v, int sig) {
  char buf[64];
  // Scientific form has one digit before the point, so sig digits means sig - 1 decimals. 123.45
  // comes out as 1.2345e+02, which becomes d = 12345 and dp = 3.
  std::to_chars_result res =
      sig < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific)
              : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific,
                              sig - 1);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  Digits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.d += c;
  }
  int exp = 0;
  std::string_view es = text.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // The printed exponent counts from after the first digit, dp from before it, hence the + 1. Zero
  // has lost all its digits and gets dp 0.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

// prec counts digits after the point; missing ones are filled with zeros, and the exponent has at
// least two digits: d = 15, dp = 1 and prec 2 give 1.50e+00.
void AppendExp(std::string& out, const Digits& digs, int prec, char fmt) {
  const int nd = static_cast<int>(digs.d.size());
  out += nd == 0 ? '0' : digs.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(digs.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; ++i) out += '0';
  }
  out += fmt;
  int exp = nd == 0 ? 0 : digs.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

void AppendFixed(std::string& out, const Digits& digs, int prec) {
  const int nd = static_cast<int>(digs.d.size());
  if (digs.dp > 0) {
    const int m = std::min(nd, digs.dp);
    out.append(digs.d, 0, static_cast<size_t>(m));
    for (int k = m; k < digs.dp; ++k) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // j is negative while leading zeros are due and passes nd once the digits run out: d = 125,
      // dp = -2 and prec 5 give 0.00125.
      const int j = digs.dp + i - 1;
      out += (j >= 0 && j < nd) ? digs.d[static_cast<size_t>(j)] : '0';
    }
  }
}

// Go's strconv.FormatFloat(v, verb, prec, 64) with an explicit leading sign.
std::string FormatFloat(double v, char verb, int prec) {
  // The sign is always present, even on NaN, so FmtFloat can test and strip the first character
  // without looking for it.
  std::string out(1, std::signbit(v) ? '-' : '+');
  if (std::isnan(v)) return "+NaN";
  if (std::isinf(v)) return out + "Inf";
  char buf[512];
  std::to_chars_result res{};
  switch (verb) {
    case 'e':
    case 'E':
      res = prec < 0
                ? std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific)
                : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific,
                                prec);
      out.append(buf, res.ptr);
      if (verb == 'E') std::replace(out.begin(), out.end(), 'e', 'E');
      return out;
    case 'f':
    case 'F':
      res = prec < 0 ? std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed)
                     : std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed,
                                     prec);
      if (res.ec == std::errc()) {
        out.append(buf, res.ptr);
      } else {
        AppendFixed(out, DecimalDigits(v, -1), prec);
      }
      return out;
    default:
      break;
  }
  // 'g' and 'G'
  const bool shortest = prec < 0;
  if (prec == 0) prec = 1;
  const Digits digs = DecimalDigits(v, shortest ? -1 : prec);
  const int nd = static_cast<int>(digs.d.size());
  if (shortest) prec = nd;
  int eprec = prec;
  if (eprec > nd && nd >= digs.dp) eprec = nd;
  // The shortest form switches to an exponent at 10^6: 123456 stays as it is and 1000000 becomes
  // 1e+06.
  if (shortest) eprec = 6;
  const int exp = digs.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > nd) prec = nd;
    AppendExp(out, digs, prec - 1, verb == 'G' ? 'E' : 'e');
    return out;
  }
  // Drops padding to the requested precision: 1.5 at precision 5 has two digits, so one decimal is
  // printed.
  if (prec > digs.dp) prec = nd;
  AppendFixed(out, digs, std::max(prec - digs.dp, 0));
  return out;
}

class Printer {
 public:
  std::string buf;

  void DoPrintf(std::string_view format, std::span<const FormatArg> args);
  void DoPrint(std::span<const FormatArg> args);

 private:
  void PrintArg(const FormatArg& a, char32_t verb);
  void BadVerb(const FormatArg& a, char32_t verb);
  void WritePadding(int n);
  void Pad(std::string_view s);
  void FmtBool(const FormatArg& a, char32_t verb);
  void FmtInteger(const FormatArg& a, char32_t verb);
  void FmtUint(uint64_t u, bool negative, int base, char32_t verb, const char* digits);
  void FmtFloat(double v, char32_t verb);
  void FmtString(const FormatArg& a, std::string_view s, char32_t verb);
  void FmtQ(std::string_view s);
  void FmtSbx(std::string_view s, const char* digits);
  std::string_view Truncate(std::string_view s) const;
  bool ArgNumber(std::string_view format, size_t& i, size_t num_args, size_t& arg_num);

  Flags f_;
  // Set while BadVerb prints the operand, to make PrintArg show the raw value.
  bool erroring_ = false;
  // True once the format holds a '[' index; extra operands then go unreported.
  bool reordered_ = false;
  bool good_arg_num_ = true;
};

void Printer::WritePadding(int n) {
  if (n <= 0) return;
  buf.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
}

// Width counts runes, not bytes. A text wider than the width is written in full, as WritePadding
// ignores negative counts.
void Printer::Pad(std::string_view s) {
  if (!f_.wid_present || f_.wid == 0) {
    buf += s;
    return;
  }
  const int width = f_.wid - static_cast<int>(RuneCount(s));
  if (!f_.minus) {
    WritePadding(width);
    buf += s;
  } else {
    buf += s;
    WritePadding(width);
  }
}

// Precision counts runes, so a cut never falls inside a valid UTF-8 sequence.
std::string_view Printer::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  size_t i = 0;
  for (int n = 0, w = 0; i < s.size() && n < f_.prec; i += static_cast<size_t>(w), ++n) {
    size_t width;
    DecodeRune(s, i, &width);
    w = static_cast<int>(width);
  }
  return s.substr(0, i);
}

// Writes Go's mismatch text: %!, the verb, then type and value in parentheses. erroring_ makes
// PrintArg bypass the operand's own text, and lets an opaque operand print instead of coming back
// here without end.
void Printer::BadVerb(const FormatArg& a, char32_t verb) {
  erroring_ = true;
  buf += "%!";
  AppendRune(buf, verb);
  buf += '(';
  if (a.type_name == nullptr) {
    buf += "<nil>";
  } else {
    buf += a.TypeName();
    buf += '=';
    PrintArg(a, 'v');
  }
  buf += ')';
  erroring_ = false;
}

void Printer::FmtBool(const FormatArg& a, char32_t verb) {
  if (verb == 't' || verb == 'v') {
    Pad(a.b ? "true" : "false");
  } else {
    BadVerb(a, verb);
  }
}

// Builds the number backwards, lowest digit first, and reverses it at the end, so prefix and sign
// are appended after the digits. 255 with # and x grows as ff, ffx, ffx0 and turns into 0xff.
void Printer::FmtUint(uint64_t u, bool negative, int base, char32_t verb, const char* digits) {
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    // Precision 0 and value 0 print nothing but the padding.
    if (prec == 0 && u == 0) {
      const bool old_zero = f_.zero;
      f_.zero = false;
      WritePadding(f_.wid);
      f_.zero = old_zero;
      return;
    }
  } else if (f_.zero && f_.wid_present) {
    // Zero padding is done as precision, which puts the zeros behind the sign: %05d of -42 asks
    // for 4 digits and gives -0042.
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }
  std::string num;
  do {
    num += digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u > 0);
  while (static_cast<int>(num.size()) < prec) num += '0';
  if (f_.sharp) {
    if (base == 2) {
      num += "b0";
    } else if (base == 8 && num.back() != '0') {
      num += '0';
    } else if (base == 16) {
      num += digits[16];
      num += '0';
    }
  }
  if (verb == 'O') num += "o0";
  if (negative) {
    num += '-';
  } else if (f_.plus) {
    num += '+';
  } else if (f_.space) {
    num += ' ';
  }
  std::reverse(num.begin(), num.end());
  const bool old_zero = f_.zero;
  // The zeros are already in num; what remains is filled with spaces, which matters when a
  // precision overrides the 0 flag.
  f_.zero = false;
  Pad(num);
  f_.zero = old_zero;
}

void Printer::FmtInteger(const FormatArg& a, char32_t verb) {
  const bool is_signed = a.kind == FormatArg::Kind::kInt;
  const bool negative = is_signed && a.i < 0;
  // Negating in uint64_t is defined for INT64_MIN too, where -a.i would overflow.
  const uint64_t u =
      is_signed ? (negative ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  switch (verb) {
    case 'v':
    case 'd':
      FmtUint(u, negative, 10, verb, kLowerHex);
      return;
    case 'b':
      FmtUint(u, negative, 2, verb, kLowerHex);
      return;
    case 'o':
    case 'O':
      FmtUint(u, negative, 8, verb, kLowerHex);
      return;
    case 'x':
      FmtUint(u, negative, 16, verb, kLowerHex);
      return;
    case 'X':
      FmtUint(u, negative, 16, verb, kUpperHex);
      return;
    case 'c': {
      std::string s;
      // A number outside the Unicode range prints as U+FFFD.
      AppendRune(s, negative || u > 0x10FFFF ? kRuneError : static_cast<char32_t>(u));
      Pad(s);
      return;
    }
    case 'q': {
      const char32_t r = negative || u > 0x10FFFF ? kRuneError : static_cast<char32_t>(u);
      std::string s = "'";
      AppendEscapedRune(s, r, '\'', f_.plus);
      Pad(s + "'");
      return;
    }
    case 'U': {
      char b[32];
      snprintf(b, sizeof b, "U+%04llX", static_cast<unsigned long long>(u));
      std::string s = b;
      if (f_.sharp && u <= 0x10FFFF && IsPrint(static_cast<char32_t>(u))) {
        s += " '";
        AppendRune(s, static_cast<char32_t>(u));
        s += "'";
      }
      const bool old_zero = f_.zero;
      f_.zero = false;
      Pad(s);
      f_.zero = old_zero;
      return;
    }
    default:
      BadVerb(a, verb);
      return;
  }
}

// Works on a text that starts with a sign, then decides whether to keep it: plus keeps it, space
// turns + into a blank, and otherwise only a minus stays.
void Printer::FmtFloat(double v, char32_t verb) {
  int prec;
  char fmt;
  switch (verb) {
    case 'v':
      fmt = 'g', prec = -1;
      break;
    case 'g':
    case 'G':
      fmt = static_cast<char>(verb), prec = -1;
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
      fmt = static_cast<char>(verb), prec = 6;
      break;
    default: {
      FormatArg a = MakeFormatArg(v);
      BadVerb(a, verb);
      return;
    }
  }
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(v, fmt, prec);
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not padded with zeros; NaN shows a sign only when asked for.
    const bool old_zero = f_.zero;
    f_.zero = false;
    std::string_view s = num;
    if (num[1] == 'N' && !f_.space && !f_.plus) s.remove_prefix(1);
    Pad(s);
    f_.zero = old_zero;
    return;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      // For %08.2f of -3.14159, num is -3.14, so the sign is written, then three zeros, then 3.14:
      // -0003.14.
      buf += num[0];
      WritePadding(f_.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtQ(std::string_view s) {
  // Truncation comes first, so the precision counts runes of the operand and not of its quoted
  // form. The # flag asks for backquotes, used where the text allows it.
  s = Truncate(s);
  if (f_.sharp && CanBackquote(s)) {
    Pad("`" + std::string(s) + "`");
  } else {
    Pad(QuoteWith(s, '"', f_.plus));
  }
}

void Printer::FmtSbx(std::string_view s, const char* digits) {
  s = Truncate(s);
  std::string out;
  if (s.empty()) {
    // An empty operand still takes its width.
    WritePadding(f_.wid);
    return;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (f_.space && i > 0) out += ' ';
    // With space and # each byte gets its own prefix, otherwise just the first: the bytes of hi
    // print as 0x68 0x69 or 0x6869.
    if (f_.sharp && (f_.space || i == 0)) {
      out += '0';
      out += digits[16];
    }
    AppendHex(out, s.substr(i, 1), digits == kUpperHex);
  }
  Pad(out);
}

void Printer::FmtString(const FormatArg& a, std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      // %#v quotes the string. DoPrintf has cleared sharp by then, so FmtQ uses double quotes
      // here.
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        Pad(Truncate(s));
      }
      return;
    case 's':
      Pad(Truncate(s));
      return;
    case 'x':
      FmtSbx(s, kLowerHex);
      return;
    case 'X':
      FmtSbx(s, kUpperHex);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(a, verb);
      return;
  }
}

// Order matters here: an operand without a type has to be caught before TypeName is used, %T
// applies to every kind, and an operand's own text wins over its kind, but just for the string
// verbs. An integer operand with has_text thus prints the text for %v and the number for %d.
void Printer::PrintArg(const FormatArg& a, char32_t verb) {
  using Kind = FormatArg::Kind;
  if (a.type_name == nullptr) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(a, verb);
    }
    return;
  }
  if (verb == 'T') {
    Pad(Truncate(a.TypeName()));
    return;
  }
  // Stringers and errors print their text for the string verbs.
  if (a.has_text && !erroring_ &&
      (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
    FmtString(a, a.text, verb);
    return;
  }
  switch (a.kind) {
    case Kind::kNil:
      Pad("<nil>");
      return;
    case Kind::kBool:
      FmtBool(a, verb);
      return;
    case Kind::kInt:
    case Kind::kUint:
      FmtInteger(a, verb);
      return;
    case Kind::kFloat:
      FmtFloat(a.f, verb);
      return;
    case Kind::kString:
      FmtString(a, a.text, verb);
      return;
    case Kind::kOpaque:
      if (erroring_) {
        Pad(a.text);
      } else {
        BadVerb(a, verb);
      }
      return;
    case Kind::kList:
      buf += '[';
      // The elements share the verb and the flags, so width applies to each one: %3d of 1 and 2
      // gives [  1   2].
      for (size_t k = 0; k < a.items.size(); ++k) {
        if (k > 0) buf += ' ';
        PrintArg(a.items[k], verb);
      }
      buf += ']';
      return;
    case Kind::kMap:
      buf += "map[";
      // Items alternate key and value and are printed in the order they came in.
      for (size_t k = 0; k + 1 < a.items.size(); k += 2) {
        if (k > 0) buf += ' ';
        PrintArg(a.items[k], verb);
        buf += ':';
        PrintArg(a.items[k + 1], verb);
      }
      buf += ']';
      return;
  }
}

// Parses a number at format[i..end); false when there is none or it is too large.
bool ParseNum(std::string_view format, size_t& i, int& num) {
  // The limit is tested before a further digit is taken, which keeps num * 10 within int. Over it,
  // i jumps to the end, so that a huge width ends the directive as NOVERB.
  num = 0;
  bool is_num = false;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (num > kTooLarge) {
      i = format.size();
      num = 0;
      return false;
    }
    num = num * 10 + (format[i] - '0');
    is_num = true;
  }
  return is_num;
}

// An operand used as width or precision: an integer of sensible size.
bool IntFromArg(std::span<const FormatArg> args, size_t& arg_num, int& num) {
  num = 0;
  if (arg_num >= args.size()) return false;
  // The operand is used up even if it does not qualify, so the verb takes the next one.
  const FormatArg& a = args[arg_num++];
  bool ok = false;
  if (a.kind == FormatArg::Kind::kInt && !a.has_text) {
    ok = a.i >= -kTooLarge && a.i <= kTooLarge;
    if (ok) num = static_cast<int>(a.i);
  } else if (a.kind == FormatArg::Kind::kUint && !a.has_text) {
    ok = a.u <= static_cast<uint64_t>(kTooLarge);
    if (ok) num = static_cast<int>(a.u);
  }
  return ok;
}

// An explicit argument index "[n]" at format[i]; moves `arg_num` to it. Returns whether one was
// found; a malformed or out-of-range index marks the verb as BADINDEX.
bool Printer::ArgNumber(std::string_view format, size_t& i, size_t num_args, size_t& arg_num) {
  if (i >= format.size() || format[i] != '[') return false;
  reordered_ = true;
  // There must be at least "[n]".
  if (format.size() - i < 3) {
    ++i;
    good_arg_num_ = false;
    return false;
  }
  for (size_t j = i + 1; j < format.size(); ++j) {
    if (format[j] != ']') continue;
    size_t k = i + 1;
    int index = 0;
    // The digits must fill the brackets: [2x] stops at the x and is rejected.
    const bool ok = ParseNum(format, k, index) && k == j;
    i = j + 1;
    if (ok && index >= 1 && static_cast<size_t>(index) <= num_args) {
      arg_num = static_cast<size_t>(index - 1);
      return true;
    }
    good_arg_num_ = false;
    // True for a well-formed index that is out of range, so the caller does not look for another
    // one; the verb still prints as BADINDEX.
    return ok;
  }
  ++i;
  good_arg_num_ = false;
  return false;
}

// Goes through each directive in a fixed order: flags, index, width, precision, index, verb.
// arg_num is the next operand; it moves on after a star or a verb that takes an operand, and jumps
// when an index is given. %[2]*[1]d with the operands 7 and 4 thus takes the width from the second
// and prints 7 in four columns.
void Printer::DoPrintf(std::string_view format, std::span<const FormatArg> args) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  reordered_ = false;
  size_t i = 0;
  while (i < end) {
    good_arg_num_ = true;
    const size_t last = i;
    while (i < end && format[i] != '%') ++i;
    if (i > last) buf.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // the '%'
    f_ = Flags();
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    after_index = ArgNumber(format, i, args.size(), arg_num);

    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      f_.wid_present = IntFromArg(args, arg_num, f_.wid);
      if (!f_.wid_present) buf += "%!(BADWIDTH)";
      // A negative width from an operand means left alignment, as with the - flag.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The star has used the index, so the verb may have one of its own.
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, i, f_.wid);
      if (after_index && f_.wid_present) good_arg_num_ = false;  // "%[3]2d"
    }

    // Precision.
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      after_index = ArgNumber(format, i, args.size(), arg_num);
      if (i < end && format[i] == '*') {
        ++i;
        f_.prec_present = IntFromArg(args, arg_num, f_.prec);
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) buf += "%!(BADPREC)";
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, i, f_.prec);
        // A dot without digits means precision 0, so %.f prints no decimals.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    if (!after_index) after_index = ArgNumber(format, i, args.size(), arg_num);

    if (i >= end) {
      buf += "%!(NOVERB)";
      break;
    }
    size_t width;
    const char32_t verb = DecodeRune(format, i, &width);
    i += width;

    if (verb == '%') {
      buf += '%';  // takes no operand, ignores width and precision
    } else if (!good_arg_num_) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(BADINDEX)";
    } else if (arg_num >= args.size()) {
      buf += "%!";
      AppendRune(buf, verb);
      buf += "(MISSING)";
    } else {
      // For %v these flags must not reach the number formatting, so they are moved out of the way:
      // %+v of 5 prints 5, while %+d prints +5.
      if (verb == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args[arg_num], verb);
      ++arg_num;
    }
  }

  // Extra operands are reported unless indexes were used, as then some may be meant to be unused.
  if (!reordered_ && arg_num < args.size()) {
    // The flags of the last verb must not shape this report.
    f_ = Flags();
    buf += "%!(EXTRA ";
    for (size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) buf += ", ";
      if (args[k].type_name == nullptr) {
        buf += "<nil>";
      } else {
        buf += args[k].TypeName();
        buf += '=';
        PrintArg(args[k], 'v');
      }
    }
    buf += ')';
  }
}

// A space goes between two operands when neither is a string: "a", 1, 2, "b" gives a1 2b. The test
// is on the kind, so an operand of another kind that carries a text is still spaced.
void Printer::DoPrint(std::span<const FormatArg> args) {
  bool prev_string = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const bool is_string = args[k].kind == FormatArg::Kind::kString;
    if (k > 0 && !is_string && !prev_string) buf += ' ';
    f_ = Flags();
    PrintArg(args[k], 'v');
    prev_string = is_string;
  }
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args) {
  Printer p;
  p.DoPrintf(format, args);
  // buf is a member of a local, so it would be copied without the move.
  return std::move(p.buf);
}

std::string SprintArgs(std::span<const FormatArg> args) {
  Printer p;
  p.DoPrint(args);
  return std::move(p.buf);
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

namespace format_internal {

std::string Demangle(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which has to be released with free; on failure the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace format_internal
}  // namespace zuvak::base
