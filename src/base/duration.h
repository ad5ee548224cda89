// Durations that parse and print like Go's ("90s", "1m30s", "1.5h" -> "1m30s", "10m0s", "1.5s").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuvak::base {

class Duration {
 public:
  constexpr Duration() = default;
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit by design
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  static constexpr Duration Nanoseconds(int64_t ns) {
    return Duration(std::chrono::nanoseconds(ns));
  }

  constexpr int64_t Count() const { return ns_; }  // nanoseconds
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }
  double Seconds() const { return static_cast<double>(ns_) / 1e9; }

  // Go's text: "1h0m0s", "1.5s", "500ms", "0s".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Nanoseconds(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Nanoseconds(ns_ - o.ns_); }

 private:
  int64_t ns_ = 0;
};

// Go's syntax: signed sequence of decimal numbers with optional fraction and a unit among
// ns, us (or µs), ms, s, m, h; a bare "0" is allowed. Throws base::Error with Go's text
// ("time: invalid duration \"10\"", "time: missing unit in duration \"10\"").
Duration ParseDuration(std::string_view text);

// The quoting of Go's time errors: printable ASCII as is with `"` and `\` escaped, every other byte
// as a \x escape.
std::string QuoteTime(std::string_view s);

}  // namespace zuvak::base
