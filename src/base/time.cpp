/*
 * Converts between instants, civil dates and text written in Go's reference layouts. A Time holds
 * whole seconds since 1970, a nanosecond part and the zone it is shown in; changing the zone
 * leaves the instant alone. Format and Parse both walk the layout through NextChunk, one literal
 * and one element at a time. Format shifts the seconds by the offset and breaks them down as if
 * they were UTC, while Parse collects the fields first and builds the instant once the whole text
 * has been read. Local offsets come from the C library, the rest of the calendar arithmetic is
 * done here.
 */
#include "base/time.h"

#include <time.h>

#include <cstdio>

#include "base/errors.h"
#include "base/strings.h"

namespace zuvak::base {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; this keeps
  // yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// The inverse of DaysFromCivil, with the time of day split off first. The caller adds any zone
// offset to t beforehand.
Civil CivilFromUnix(int64_t t) {
  int64_t days = t / kSecondsPerDay;
  int64_t secs = t % kSecondsPerDay;
  // Before 1970 the remainder is negative and a day is borrowed: t = -1 becomes day -1 and second
  // 86399, which is 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0, using 153 days for each five months. For doy 306 it is 10,
  // which the lines below turn into 1 January, and the year then goes up by one because it began
  // in March.
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

// The month indexes the table, so it must be 1 to 12; Parse rejects other months before it gets
// here.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// Asks the C library for the offset in force at this very instant, so daylight saving time is
// included. Gives 0 when the instant cannot be converted.
int LocalOffsetAt(int64_t unix) {
  const time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// The instant of a local civil time (the earlier one when a clock change repeats it).
int64_t LocalToUnix(const Civil& c) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // Negative lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// One element of a layout.
enum class Elem {
  kNone,
  kYear,
  kMonth,
  kDay,
  kHour,
  kMinute,
  kSecond,
  kFrac0,  // fixed number of digits
  kFrac9,  // trailing zeros dropped
  kZone,   // Z07:00
};

struct Chunk {
  std::string_view prefix;  // literal text before the element
  Elem elem = Elem::kNone;
  std::string_view text;  // the element as written in the layout
  int digits = 0;         // of a fractional second
  std::string_view rest;
};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Splits off the first element of the layout (Go's nextStdChunk, for the elements above).
Chunk NextChunk(std::string_view layout) {
  static constexpr struct {
    std::string_view text;
    Elem elem;
  } kFixed[] = {{"2006", Elem::kYear},  {"01", Elem::kMonth},  {"02", Elem::kDay},
                {"15", Elem::kHour},    {"04", Elem::kMinute}, {"05", Elem::kSecond},
                {"Z07:00", Elem::kZone}};
  for (size_t i = 0; i < layout.size(); ++i) {
    for (const auto& f : kFixed) {
      if (layout.substr(i).starts_with(f.text)) {
        return {layout.substr(0, i), f.elem, f.text, 0, layout.substr(i + f.text.size())};
      }
    }
    const char c = layout[i];
    if ((c == '.' || c == ',') && i + 1 < layout.size() &&
        (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == layout[i + 1]) ++j;
      // A run of 0s or 9s is a fraction only when no other digit follows. In "15.04" the run after
      // the point stops at the 4, so the point stays literal and "04" is found as the minute.
      if (!IsDigitAt(layout, j)) {
        return {layout.substr(0, i), layout[i + 1] == '0' ? Elem::kFrac0 : Elem::kFrac9,
                layout.substr(i, j - i), static_cast<int>(j - i - 1), layout.substr(j)};
      }
    }
  }
  return {layout, Elem::kNone, {}, 0, {}};
}

// Pads with zeros to at least `width` and never cuts: year 12 at width 4 gives "0012", and a
// five-digit year keeps its digits.
void AppendInt(std::string& out, int64_t v, int width) {
  char buf[32];
  snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(v));
  out += buf;
}

class ParseFailure {
 public:
  ParseFailure(std::string_view layout, std::string_view value) : layout_(layout), value_(value) {}

  [[noreturn]] void CannotParse(std::string_view value_elem, std::string_view layout_elem) const {
    throw Error("parsing time " + QuoteTime(value_) + " as " + QuoteTime(layout_) +
                ": cannot parse " + QuoteTime(value_elem) + " as " + QuoteTime(layout_elem));
  }
  [[noreturn]] void Message(const std::string& msg) const {
    throw Error("parsing time " + QuoteTime(value_) + msg);
  }

 private:
  std::string_view layout_;
  std::string_view value_;
};

bool IsSpaceChar(char c) { return c == ' '; }

// Consumes the literal `prefix` from `value`; a blank matches any run of blanks (Go's skip).
bool SkipLiteral(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (IsSpaceChar(prefix[0])) {
      if (!value.empty() && !IsSpaceChar(value[0])) return false;
      while (!prefix.empty() && IsSpaceChar(prefix[0])) prefix.remove_prefix(1);
      while (!value.empty() && IsSpaceChar(value[0])) value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Two digits, or one or two when not `fixed` (Go's getnum).
bool GetNum(std::string_view& value, bool fixed, int& out) {
  if (!IsDigitAt(value, 0)) return false;
  if (!IsDigitAt(value, 1)) {
    if (fixed) return false;
    out = value[0] - '0';
    value.remove_prefix(1);
    return true;
  }
  out = (value[0] - '0') * 10 + (value[1] - '0');
  value.remove_prefix(2);
  return true;
}

// A fraction ".ddd" of `n` bytes including the separator, as nanoseconds; digits after the
// ninth are ignored.
bool ParseNanos(std::string_view value, size_t n, int& nsec) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  // Ten bytes are the separator and nine digits, which also keeps the result below one second. The
  // caller still skips the digits ignored here.
  if (n > 10) n = 10;
  int64_t ns = 0;
  for (size_t i = 1; i < n; ++i) {
    if (!IsDigitAt(value, i)) return false;
    ns = ns * 10 + (value[i] - '0');
  }
  // Scales up to nine digits: ".25" has n = 3, so 25 is multiplied by ten seven times to give
  // 250000000.
  for (size_t i = n; i < 10; ++i) ns *= 10;
  nsec = static_cast<int>(ns);
  return true;
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

// Accepts any nsec, also negative or above a second, and keeps nsec_ within 0 to 999999999.
// FromTimePoint relies on this when it passes the whole time as nanoseconds. For (0, -1) the
// result is second -1 and nanosecond 999999999.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  Time t;
  t.unix_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.zone_ = Zone::kLocal;
  return t;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return FromUnix(0, ns.count());
}

std::chrono::system_clock::time_point Time::TimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_) + std::chrono::nanoseconds(nsec_)));
}

Time Time::UTC() const {
  Time t = *this;
  t.zone_ = Zone::kUTC;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  t.zone_ = Zone::kLocal;
  return t;
}

// A local offset is looked up on each call rather than stored, since it depends on the instant;
// fixed_offset_ counts only for kFixed.
int Time::Offset() const {
  switch (zone_) {
    case Zone::kUTC:
      return 0;
    case Zone::kLocal:
      return LocalOffsetAt(unix_);
    case Zone::kFixed:
      return fixed_offset_;
  }
  return 0;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  const int64_t ns = d.Count();
  int64_t sec = unix_ + ns / 1000000000;
  int64_t nsec = nsec_ + ns % 1000000000;
  // One carry is enough, as both parts are below a second in size. Adding -0.5 s to 0.2 s gives
  // -300000000, which becomes 700000000 with one second borrowed.
  if (nsec >= 1000000000) {
    nsec -= 1000000000;
    ++sec;
  } else if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  t.unix_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(const Time& other) const {
  return Duration::Nanoseconds((unix_ - other.unix_) * 1000000000 + (nsec_ - other.nsec_));
}

bool Time::Before(const Time& other) const {
  // Comparing the fields in this order works because nsec_ is never negative, also before 1970.
  return unix_ < other.unix_ || (unix_ == other.unix_ && nsec_ < other.nsec_);
}

std::string Time::Format(std::string_view layout) const {
  const int offset = Offset();
  const Civil c = CivilFromUnix(unix_ + offset);
  std::string out;
  while (!layout.empty()) {
    const Chunk ch = NextChunk(layout);
    out += ch.prefix;
    layout = ch.rest;
    switch (ch.elem) {
      case Elem::kNone:
        break;
      case Elem::kYear:
        AppendInt(out, c.year, 4);
        break;
      case Elem::kMonth:
        AppendInt(out, c.month, 2);
        break;
      case Elem::kDay:
        AppendInt(out, c.day, 2);
        break;
      case Elem::kHour:
        AppendInt(out, c.hour, 2);
        break;
      case Elem::kMinute:
        AppendInt(out, c.minute, 2);
        break;
      case Elem::kSecond:
        AppendInt(out, c.second, 2);
        break;
      case Elem::kFrac0:
      case Elem::kFrac9: {
        char digits[16];
        snprintf(digits, sizeof digits, "%09d", nsec_);
        // Digits are cut, not rounded: 1999999 ns is "001999999", so ".000" prints ".001". Nine
        // digits are the most that are printed.
        std::string_view frac(digits, static_cast<size_t>(ch.digits > 9 ? 9 : ch.digits));
        if (ch.elem == Elem::kFrac9) {
          while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
          // Leaving before the separator is written drops the point too: with ".999", 120 ms
          // prints ".12" and a whole second prints nothing.
          if (frac.empty()) break;
        }
        out += ch.text[0];
        out += frac;
        break;
      }
      case Elem::kZone: {
        // Depends on the offset alone, so a local or fixed zone at 0 prints Z as well.
        if (offset == 0) {
          out += 'Z';
          break;
        }
        // Splitting the size without its sign keeps the minus out of both numbers: -12600 is 210
        // minutes and prints "-03:30".
        const int minutes = (offset < 0 ? -offset : offset) / 60;
        out += offset < 0 ? '-' : '+';
        AppendInt(out, minutes / 60, 2);
        out += ':';
        AppendInt(out, minutes % 60, 2);
        break;
      }
    }
  }
  return out;
}

// Consumes `value` in step with the layout and throws at the first part that does not fit. Fields
// the layout lacks keep their defaults, year 0, 1 January, midnight. `local` matters only when the
// layout has no zone element.
Time Time::Parse(std::string_view layout, std::string_view value, bool local) {
  const ParseFailure fail(layout, value);
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0, nsec = 0;
  bool have_zone = false;
  bool utc = false;
  int zone_offset = 0;
  std::string_view rest_layout = layout;
  while (true) {
    const Chunk ch = NextChunk(rest_layout);
    if (!SkipLiteral(value, ch.prefix)) fail.CannotParse(value, ch.prefix);
    if (ch.elem == Elem::kNone) {
      if (!value.empty()) fail.Message(": extra text: " + QuoteTime(value));
      break;
    }
    rest_layout = ch.rest;
    // Kept so that an error quotes the value from the start of this element, even if part of it
    // has been consumed.
    const std::string_view at = value;
    bool ok = true;
    std::string range;
    switch (ch.elem) {
      case Elem::kNone:
        break;
      case Elem::kYear:
        ok = value.size() >= 4 && IsDigitAt(value, 0) && IsDigitAt(value, 1) &&
             IsDigitAt(value, 2) && IsDigitAt(value, 3);
        if (ok) {
          year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 +
                 (value[3] - '0');
          value.remove_prefix(4);
        }
        break;
      case Elem::kMonth:
        ok = GetNum(value, true, month);
        if (ok && (month < 1 || month > 12)) range = "month";
        break;
      case Elem::kDay:
        // Only the digits are checked here; the year or month may come later in the layout, so the
        // range is tested after the loop.
        ok = GetNum(value, true, day);
        break;
      case Elem::kHour:
        ok = GetNum(value, false, hour);
        if (ok && hour > 23) range = "hour";
        break;
      case Elem::kMinute:
        ok = GetNum(value, true, minute);
        if (ok && minute > 59) range = "minute";
        break;
      case Elem::kSecond: {
        ok = GetNum(value, true, second);
        if (!ok) break;
        if (second > 59) {
          range = "second";
          break;
        }
        // A fraction the layout does not mention is still read, as Go does.
        const Elem next = NextChunk(rest_layout).elem;
        // Left alone when the next element is a fraction, which then reads it itself. With a
        // layout ending in "05", "07.5" gives 7 seconds and 500000000 ns.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1) &&
            next != Elem::kFrac0 && next != Elem::kFrac9) {
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanos(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case Elem::kFrac0: {
        const size_t n = static_cast<size_t>(ch.digits) + 1;
        // The value needs as many digits as the layout: ".000" takes exactly four bytes, and ".12"
        // fails.
        ok = value.size() >= n && ParseNanos(value, n, nsec);
        if (ok) value.remove_prefix(n);
        break;
      }
      case Elem::kFrac9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) {
          break;  // the fraction is optional
        }
        size_t n = 1;
        while (IsDigitAt(value, n)) ++n;
        ok = ParseNanos(value, n, nsec);
        value.remove_prefix(n);
        break;
      }
      case Elem::kZone: {
        have_zone = true;
        if (!value.empty() && value[0] == 'Z') {
          utc = true;
          value.remove_prefix(1);
          break;
        }
        if (value.size() < 6 || value[3] != ':') {
          ok = false;
          break;
        }
        int hh = 0, mm = 0;
        // Copies, because GetNum consumes its argument while `value` is advanced as a whole below.
        std::string_view h = value.substr(1, 2);
        std::string_view m = value.substr(4, 2);
        ok = GetNum(h, true, hh) && GetNum(m, true, mm);
        // As Go: offsets up to 24 hours and 60 minutes pass, and a range error wins over a bad
        // sign.
        if (hh > 24) range = "time zone offset hour";
        if (mm > 60) range = "time zone offset minute";
        if (value[0] != '+' && value[0] != '-') ok = false;
        zone_offset = (hh * 60 + mm) * 60 * (value[0] == '-' ? -1 : 1);
        value.remove_prefix(6);
        break;
      }
    }
    // Tested before `ok`, so a range error wins when both are set.
    if (!range.empty()) fail.Message(": " + range + " out of range");
    if (!ok) fail.CannotParse(at, ch.text);
  }
  // Year and month are final now: 29 February passes in 2024 and fails in 2023.
  if (day < 1 || day > DaysIn(month, year)) fail.Message(": day out of range");

  const Civil c{year, month, day, hour, minute, second};
  Time t;
  t.nsec_ = static_cast<int32_t>(nsec);
  // Only a literal Z sets `utc`; "+00:00" takes the next branch and becomes local or fixed.
  if (have_zone && utc) {
    t.unix_ = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    t.zone_ = Zone::kUTC;
  } else if (have_zone) {
    // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
    t.unix_ = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
              second - zone_offset;
    // An offset that the local zone has at that instant reads as local time.
    if (LocalOffsetAt(t.unix_) == zone_offset) {
      t.zone_ = Zone::kLocal;
    } else {
      t.zone_ = Zone::kFixed;
      t.fixed_offset_ = zone_offset;
    }
  } else if (local) {
    t.unix_ = LocalToUnix(c);
    t.zone_ = Zone::kLocal;
  } else {
    t.unix_ = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    t.zone_ = Zone::kUTC;
  }
  return t;
}

Time ParseTime(std::string_view layout, std::string_view value) {
  return Time::Parse(layout, value, false);
}

Time ParseTimeLocal(std::string_view layout, std::string_view value) {
  return Time::Parse(layout, value, true);
}

}  // namespace zuvak::base
