/*
 * Converts between signed 64-bit nanosecond counts and Go's duration text. Both directions work on
 * an unsigned magnitude and apply the sign last, so that the most negative count, whose magnitude
 * does not fit int64_t, survives the trip. Printing peels off the fraction first and then splits
 * what is left into units; parsing adds up pairs of number and unit and quotes the whole input in
 * its errors.
 */
#include "base/duration.h"

#include "base/errors.h"
#include "base/strings.h"

namespace zuvak::base {
namespace {

// Formats v/10^prec with `prec` fractional digits, dropping trailing zeros (Go's fmtFrac).
std::string FracPart(uint64_t& v, int prec) {
  // Walks from the lowest digit up and divides v by 10^prec on the way, so the caller is left with
  // the whole part: 1500 with prec 3 returns ".5" and leaves 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

std::string QuoteTime(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      AppendHex(out, std::string_view(&ch, 1));
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

std::string Duration::String() const {
  // Mirrors Go's time.Duration.String.
  uint64_t u = ns_ < 0 ? static_cast<uint64_t>(-(ns_ + 1)) + 1 : static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must run before u is printed, since it cuts u down to whole units.
    std::string frac = FracPart(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = FracPart(u, 9);
    std::string secs = std::to_string(u % 60) + frac + "s";
    // Once a higher unit is reached the lower ones stay, even when zero: 3600 seconds print as
    // 1h0m0s.
    u /= 60;
    if (u > 0) {
      secs = std::to_string(u % 60) + "m" + secs;
      u /= 60;
      if (u > 0) secs = std::to_string(u) + "h" + secs;
    }
    out = secs;
  }
  return (neg ? "-" : "") + out;
}

Duration ParseDuration(std::string_view text) {
  // Mirrors Go's time.ParseDuration, including its error texts.
  const std::string orig(text);
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration();
  if (s.empty()) throw Error("time: invalid duration " + QuoteTime(orig));
  uint64_t total = 0;
  // One more than INT64_MAX, because the magnitude of the lowest negative duration is 2^63; the
  // positive case is checked at the end.
  const uint64_t kMax = 1ULL << 63;
  auto overflow = [&] { return Error("time: invalid duration " + QuoteTime(orig)); };
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) throw overflow();
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, post = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v > (kMax - 1) / 10) throw overflow();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) throw overflow();
      ++i;
      pre = true;
    }
    uint64_t f = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      bool overflowed = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits that no longer fit f are still consumed but add nothing, so a long fraction loses
        // precision instead of failing.
        if (!overflowed) {
          if (f > (kMax - 1) / 10) {
            overflowed = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
        post = true;
      }
    }
    if (!pre && !post) throw overflow();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) throw Error("time: missing unit in duration " + QuoteTime(orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60ULL * 1000000000ULL;
    else if (unit == "h")
      mult = 3600ULL * 1000000000ULL;
    else
      throw Error("time: unknown unit " + QuoteTime(unit) + " in duration " + QuoteTime(orig));
    // Dividing the limit avoids an overflow in the multiplication itself.
    if (v > kMax / mult) throw overflow();
    v *= mult;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10, which adds 5 * 360000000000 ns to the whole hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) throw overflow();
    }
    total += v;
    if (total > kMax) throw overflow();
  }
  // Negating total - 1 and then subtracting 1 stays in range for 2^63, and for zero wraps around
  // to give 0.
  if (neg) return Duration::Nanoseconds(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) throw overflow();
  return Duration::Nanoseconds(static_cast<int64_t>(total));
}

}  // namespace zuvak::base
