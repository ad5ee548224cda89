// Wall-clock times that keep their zone (UTC, local or a fixed offset) and print and parse with
// Go's reference-time layouts. The zero Time is Go's zero time, 0001-01-01 00:00:00 UTC, which
// files use for "unset".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace zuvak::base {

// Layout elements understood: 2006 01 02 15 04 05, fractional seconds (.000 fixed width, .999
// trailing zeros dropped) and Z07:00 ("Z" for UTC, else +hh:mm); everything else is literal.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDateTimeMillis = "2006-01-02T15:04:05.000";
inline constexpr std::string_view kDateTimeT = "2006-01-02T15:04:05";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
// For file names: no colons.
inline constexpr std::string_view kFileStamp = "2006-01-02T15_04_05";
inline constexpr std::string_view kCompactStamp = "20060102150405";

class Time {
 public:
  Time() = default;  // the zero time

  // Now, in local time.
  static Time Now();
  // The instant in local time.
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return unix_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return unix_; }
  int Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point TimePoint() const;

  // The same instant shown in UTC or in local time.
  Time UTC() const;
  Time Local() const;
  // Seconds east of UTC that this time is shown in.
  int Offset() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;
  bool Before(const Time& other) const;
  bool After(const Time& other) const { return other.Before(*this); }
  // Same instant, whatever the zone.
  bool Equal(const Time& other) const { return unix_ == other.unix_ && nsec_ == other.nsec_; }

  std::string Format(std::string_view layout) const;

 private:
  friend Time ParseTime(std::string_view layout, std::string_view value);
  friend Time ParseTimeLocal(std::string_view layout, std::string_view value);
  static Time Parse(std::string_view layout, std::string_view value, bool local);

  enum class Zone : uint8_t { kUTC, kLocal, kFixed };
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_ = kZeroUnix;
  int32_t nsec_ = 0;
  Zone zone_ = Zone::kUTC;
  int32_t fixed_offset_ = 0;
};

// Go's time.Parse: a value without zone is UTC; an offset equal to the local one at that instant
// gives local time, "Z" gives UTC, any other a fixed zone. Throws base::Error with Go's texts
// ("parsing time \"x\" as \"2006-01-02\": cannot parse \"x\" as \"2006\"").
Time ParseTime(std::string_view layout, std::string_view value);
// Go's time.ParseInLocation with the local zone: a value without zone is local time.
Time ParseTimeLocal(std::string_view layout, std::string_view value);

}  // namespace zuvak::base
