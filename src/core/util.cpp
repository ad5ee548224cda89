#include "core/util.h"

#include <openssl/rand.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "base/errors.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/semver.h"

namespace zuvak::util {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One word of a shell command or SQL text: quoted pieces may hold blanks, and a quote left open
// runs to the end so that nothing of it escapes the mask.
constexpr char kWord[] =
    R"((?:'[^']*'|"(?:[^"\\]|\\.)*"|\\.|'[^']*$|"(?:[^"\\]|\\.)*$|[^ \t\n'"\\])+)";

const RE2& SecretWordPattern() {
  static const RE2 re(std::string(R"((--pwpasswd|PASSWORD|password|(?:^|[ \t])-[WK])([ ]*))") +
                      kWord);
  return re;
}

// kadmin's password option (addprinc, cpw, ank), and kdb5_util's master password, whose -P means
// something else to other tools.
const RE2& KadminPasswordPattern() {
  static const RE2 re(std::string(R"(((?:^|[ \t])-pw)([ ]*))") + kWord);
  return re;
}

const RE2& KdbMasterPasswordPattern() {
  static const RE2 re(std::string(R"((\bkdb5_util\b[^;&|\n]*?[ \t]-P)([ ]*))") + kWord);
  return re;
}

const RE2& SensitiveWordPattern() {
  static const RE2 re("(--pwpasswd|PASSWORD|password)[ ]*[^ ]*[ ]*");
  return re;
}

// The syntax of Go's ParseFloat: sign, decimal or 0x mantissa, exponent (mandatory for hex).
bool FloatSyntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool saw_digits = false, saw_dot = false, underscores = false;
  for (; i < s.size(); ++i) {
    const char c = Lower(s[i]);
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) return false;
      saw_dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;
  }
  if (i != s.size()) return false;
  return !underscores || base::UnderscoreOK(s);
}

bool SpecialFloat(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    i = 1;
  } else if (base::EqualFold(s, "nan")) {
    return true;
  }
  const std::string_view rest = s.substr(i);
  return base::EqualFold(rest, "inf") || base::EqualFold(rest, "infinity");
}

// Splits a dotted version into numbers; a part that is not a number counts as 0.
std::vector<int64_t> VersionParts(std::string_view text) {
  std::vector<int64_t> parts;
  for (const std::string& part : base::Split(text, ".")) {
    try {
      parts.push_back(base::Atoi(part));
    } catch (const base::Error&) {
      parts.push_back(0);
    }
  }
  return parts;
}

}  // namespace

bool StrToBool(std::string_view text) {
  static const std::vector<std::string> kTrue = {"y", "yes", "t", "true", "on", "1"};
  return IsFoldContainString(kTrue, text);
}

std::vector<std::string> Union(const std::vector<std::string>& a,
                               const std::vector<std::string>& b) {
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return {all.begin(), all.end()};
}

std::vector<std::string> RemoveFromSlice(const std::vector<std::string>& list,
                                         std::string_view value) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (item != value) out.push_back(item);
  }
  return out;
}

std::string StrikethroughStr(std::string_view text) {
  std::string out;
  for (size_t i = 0, width = 0; i < text.size(); i += width) {
    base::utf8::AppendRune(out, base::utf8::DecodeRune(text, i, &width));
    base::utf8::AppendRune(out, 0x0336);
  }
  return out;
}

std::string MaskSensitiveString(std::string_view text) {
  std::string out(text);
  // Whole words first, so a quoted password with blanks is hidden entirely, and the options
  // -W and -K of the database tools are covered too.
  RE2::GlobalReplace(&out, SecretWordPattern(), R"(\1\2***)");
  RE2::GlobalReplace(&out, KadminPasswordPattern(), R"(\1\2***)");
  RE2::GlobalReplace(&out, KdbMasterPasswordPattern(), R"(\1\2***)");
  std::string keyword;
  if (!RE2::PartialMatch(out, SensitiveWordPattern(), &keyword)) return out;
  RE2::GlobalReplace(&out, SensitiveWordPattern(), keyword + " *** ");
  return out;
}

std::string MaskString(std::string_view text) {
  if (text.size() > 3) {
    return std::string(text.substr(0, 2)) + "*****" + text.back();
  }
  return std::string(text.substr(0, 1)) + "*****";
}

std::string ClearMultilBlankLines(std::string_view text) {
  std::string out;
  size_t run = 0;
  for (char c : text) {
    if (c == '\n') {
      if (++run <= 2) out += c;
    } else {
      run = 0;
      out += c;
    }
  }
  return out;
}

std::string RandomString(int n, int kind) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kAlnum =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kAll =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+=-@#~,.[]()!%^*$";
  const std::string_view alphabet = kind == 1 ? kLetters : kind == 2 ? kAlnum : kAll;
  std::string out;
  if (n <= 0) return out;
  out.reserve(n);
  unsigned char buf[64];
  size_t pos = sizeof(buf);
  // Rejection sampling keeps every character equally likely.
  auto draw = [&](std::string_view from) {
    const unsigned limit = 256 - 256 % from.size();
    while (true) {
      if (pos == sizeof(buf)) {
        if (RAND_bytes(buf, sizeof(buf)) != 1) throw std::runtime_error("random source failed");
        pos = 0;
      }
      const unsigned b = buf[pos++];
      if (b < limit) return from[b % from.size()];
    }
  };
  out += draw(kLetters);
  for (int i = 1; i < n; ++i) out += draw(alphabet);
  return out;
}

int CompareVersion(const std::string& a, const std::string& b) {
  const semver::Version va = semver::NewVersion(a);
  const semver::Version vb = semver::NewVersion(b);
  return va.Compare(vb);
}

std::string FindClosestVersion(const std::vector<std::string>& versions, std::string_view target) {
  const std::vector<int64_t> want = VersionParts(target);
  const size_t len = want.size();
  const std::string* kept = nullptr;
  int64_t kept_distance = 0;
  for (const auto& candidate : versions) {
    std::vector<int64_t> parts = VersionParts(candidate);
    parts.resize(std::max(parts.size(), len), 0);
    // Wrapping arithmetic: huge parts must not be undefined behaviour.
    uint64_t distance = 0;
    for (size_t i = 0; i < len; ++i) {
      distance =
          distance * 1000 + (static_cast<uint64_t>(want[i]) - static_cast<uint64_t>(parts[i]));
    }
    const auto d = static_cast<int64_t>(distance);
    if (d > 0 && (kept == nullptr || d < kept_distance)) {
      kept = &candidate;
      kept_distance = d;
    }
  }
  return kept ? *kept : std::string();
}

bool IsInDocker() {
  struct stat st;
  return ::stat("/.dockerenv", &st) == 0;
}

bool IsContainString(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool IsContainInt(const std::vector<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool IsFoldContainString(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return base::EqualFold(item, text); });
}

std::vector<std::string> RemoveDuplicate(const std::vector<std::string>& list) {
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

std::vector<std::string> Intersect(const std::vector<std::string>& first,
                                   const std::vector<std::string>& second) {
  std::unordered_map<std::string_view, int> count;
  for (const auto& item : first) ++count[item];
  std::vector<std::string> out;
  for (const auto& item : second) {
    auto it = count.find(item);
    if (it != count.end() && it->second == 1) out.push_back(item);
  }
  return out;
}

bool IsListEq(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

void MergeMap(std::map<std::string, std::string>& first,
              const std::map<std::string, std::string>& second) {
  for (const auto& [key, value] : second) first[key] = value;
}

bool IsNum(std::string_view text) {
  if (SpecialFloat(text)) return true;
  if (!FloatSyntax(text)) return false;
  std::string digits;
  for (char c : text) {
    if (c != '_') digits += c;
  }
  // A fixed C locale: the process locale may use another decimal point.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  errno = 0;
  const double value = strtod_l(digits.c_str(), nullptr, c_locale);
  return !(errno == ERANGE && std::isinf(value));
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += R"('\'')";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellQuoteJoin(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    if (!out.empty()) out += ' ';
    out += ShellQuote(t);
  }
  return out;
}

std::string SQLQuoteLiteral(std::string_view text) {
  return "'" + base::ReplaceAll(text, "'", "''") + "'";
}

std::string SQLQuoteIdent(std::string_view text) {
  return "\"" + base::ReplaceAll(text, "\"", "\"\"") + "\"";
}

}  // namespace zuvak::util
