/*
 * Checks formatting, parsing and arithmetic of time values with nanosecond precision. Layouts are
 * written as the reference moment 2006-01-02 15:04:05, as in Go, and the same constants serve for
 * writing and reading. Because results depend on the local zone, a fixture sets TZ for the whole
 * process before each test and puts it back afterwards; one test switches to a zone with daylight
 * saving. Many cases describe one instant, Unix second 1715667955, seen through different zones
 * and layouts.
 */
#include "base/time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/errors.h"

namespace zuvak::base {
namespace {

using namespace std::chrono_literals;

// Runs each test in a fixed local zone (POSIX rule strings, no zone database needed).
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
    // POSIX counts offsets westward, so CST-8 is eight hours ahead of UTC and prints as +08:00.
    SetZone("CST-8");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  // 2024-05-14T14:25:55.123456789+08:00
  const Time t_ = Time::FromUnix(1715667955, 123456789);

 private:
  // Empty when TZ was not set at all, which differs from set to an empty string: TearDown then
  // removes the variable instead of writing one.
  std::optional<std::string> saved_;
};

TEST_F(TimeTest, FormatsTheLayoutsInLocalTime) {
  EXPECT_EQ(t_.Format(kRFC3339), "2024-05-14T14:25:55+08:00");
  EXPECT_EQ(t_.Format(kRFC3339Nano), "2024-05-14T14:25:55.123456789+08:00");
  // Trailing zeros of the fraction are dropped here, .120000000 becoming .12 and a zero fraction
  // vanishing with its point, whereas kDateTimeMillis writes three digits even for zero.
  EXPECT_EQ(Time::FromUnix(1715667955, 120000000).Format(kRFC3339Nano),
            "2024-05-14T14:25:55.12+08:00");
  EXPECT_EQ(Time::FromUnix(1715667955).Format(kRFC3339Nano), "2024-05-14T14:25:55+08:00");
  EXPECT_EQ(t_.Format(kDateTimeMillis), "2024-05-14T14:25:55.123");
  EXPECT_EQ(Time::FromUnix(1715667955).Format(kDateTimeMillis), "2024-05-14T14:25:55.000");
  EXPECT_EQ(t_.Format(kDateTimeT), "2024-05-14T14:25:55");
  EXPECT_EQ(t_.Format(kDateTime), "2024-05-14 14:25:55");
  EXPECT_EQ(t_.Format("zuvak-2006-01-02T15_04_05-debug.log"),
            "zuvak-2024-05-14T14_25_55-debug.log");
  EXPECT_EQ(t_.Format(kCompactStamp), "20240514142555");
  EXPECT_EQ(t_.UTC().Format(kRFC3339Nano), "2024-05-14T06:25:55.123456789Z");
  // The zero value prints in UTC even though the local zone is eight hours ahead.
  EXPECT_EQ(Time().Format(kRFC3339Nano), "0001-01-01T00:00:00Z");
}

TEST_F(TimeTest, OffsetFollowsDaylightSavingOfTheInstant) {
  // Five hours behind UTC, with daylight saving from the second Sunday in March to the first
  // Sunday in November.
  SetZone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(ParseTimeLocal(kDateTime, "2024-07-01 12:00:00").Format(kRFC3339),
            "2024-07-01T12:00:00-04:00");
  EXPECT_EQ(ParseTimeLocal(kDateTime, "2024-01-01 12:00:00").Format(kRFC3339),
            "2024-01-01T12:00:00-05:00");
  const Time summer = ParseTime(kRFC3339, "2024-07-01T12:00:00-04:00");
  // Noon at -04:00 is 16:00 UTC; 180 days later it is 28 December, where 16:00 UTC reads 11:00 at
  // -05:00. The offset is worked out for the new instant and not carried over.
  EXPECT_EQ(summer.Add(24h * 180).Format(kRFC3339), "2024-12-28T11:00:00-05:00");
}

TEST_F(TimeTest, ParsesWhatItWrites) {
  const Time back = ParseTime(kRFC3339Nano, t_.Format(kRFC3339Nano));
  EXPECT_TRUE(back.Equal(t_));
  EXPECT_EQ(back.Format(kRFC3339Nano), "2024-05-14T14:25:55.123456789+08:00");

  // An offset other than the local one is kept as it was written.
  const Time india = ParseTime(kRFC3339Nano, "2024-05-14T11:55:55.5+05:30");
  // 11:55:55 less 5:30 is 06:25:55 UTC, the same second as t_.
  EXPECT_EQ(india.Unix(), 1715667955);
  EXPECT_EQ(india.Nanosecond(), 500000000);
  EXPECT_EQ(india.Format(kRFC3339Nano), "2024-05-14T11:55:55.5+05:30");

  // A fraction is read even where the layout has none.
  EXPECT_EQ(ParseTime(kRFC3339, "2024-05-14T06:25:55.25Z").Nanosecond(), 250000000);

  const Time zero = ParseTime(kRFC3339Nano, "0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(t_.IsZero());

  // Without a zone: UTC for ParseTime, local time for ParseTimeLocal.
  EXPECT_EQ(ParseTime(kDateTime, "2024-05-14 06:25:55").Unix(), 1715667955);
  // Local 14:25:55 less eight hours is 06:25:55 UTC, so both parsers arrive at one instant.
  EXPECT_EQ(ParseTimeLocal(kDateTime, "2024-05-14 14:25:55").Unix(), 1715667955);
  EXPECT_EQ(ParseTimeLocal(kCompactStamp, "20240514142555").Unix(), 1715667955);
  EXPECT_EQ(ParseTimeLocal(kDateTimeMillis, "2024-05-14T14:25:55.123").Nanosecond(), 123000000);
}

TEST_F(TimeTest, ParseErrorsUseGoTexts) {
  // Pairs of layout and value with the expected text. A mismatch quotes the rest of the value and
  // the layout element it failed on; a field out of range or extra text is reported without the
  // layout.
  const std::pair<std::pair<std::string_view, std::string_view>, std::string> cases[] = {
      {{kRFC3339, "x"},
       R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {{kRFC3339, "2024-05-14"},
       R"(parsing time "2024-05-14" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {{kRFC3339, "2024-13-01T00:00:00Z"},
       R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {{kRFC3339, "2023-02-29T00:00:00Z"},
       R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {{kRFC3339, "2024-05-14T14:25:55+0800"},
       R"(parsing time "2024-05-14T14:25:55+0800" as "2006-01-02T15:04:05Z07:00": cannot parse "+0800" as "Z07:00")"},
      {{kDateTime, "2024-05-14 14:25:55 extra"},
       R"(parsing time "2024-05-14 14:25:55 extra": extra text: " extra")"},
      // The unparsed rest is quoted as Go's time errors do.
      {{kRFC3339, "2024-05-14T14:25:55Z\"x\""},
       R"(parsing time "2024-05-14T14:25:55Z\"x\"": extra text: "\"x\"")"},
      {{kRFC3339, "2024-05-14T14:25:55+08：00"},
       R"(parsing time "2024-05-14T14:25:55+08\xef\xbc\x9a00" as "2006-01-02T15:04:05Z07:00": cannot parse "+08\xef\xbc\x9a00" as "Z07:00")"},
      {{kRFC3339, "2024-05-14T14:2é:55Z"},
       R"(parsing time "2024-05-14T14:2\xc3\xa9:55Z" as "2006-01-02T15:04:05Z07:00": cannot parse "2\xc3\xa9:55Z" as "04")"},
      {{kRFC3339, "2024-05-14T14:25:55+25:00"},
       R"(parsing time "2024-05-14T14:25:55+25:00": time zone offset hour out of range)"},
      {{kRFC3339, "2024-05-14T14:25:55+08:61"},
       R"(parsing time "2024-05-14T14:25:55+08:61": time zone offset minute out of range)"},
      {{kDateTimeMillis, "2024-05-14T14:25:55.12"},
       R"(parsing time "2024-05-14T14:25:55.12" as "2006-01-02T15:04:05.000": cannot parse ".12" as ".000")"},
  };
  for (const auto& [in, want] : cases) {
    try {
      ParseTime(in.first, in.second);
      ADD_FAILURE() << in.second;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
  EXPECT_TRUE(ParseTime(kRFC3339, "2024-02-29T00:00:00Z").Before(t_));
}

TEST_F(TimeTest, Arithmetic) {
  const Time later = t_.Add(1500ms);
  EXPECT_EQ(later.Format(kRFC3339Nano), "2024-05-14T14:25:56.623456789+08:00");
  EXPECT_EQ(later.Sub(t_), Duration(1500ms));
  EXPECT_EQ(t_.Sub(later), Duration(-1500ms));
  EXPECT_TRUE(t_.Before(later));
  EXPECT_TRUE(later.After(t_));
  // Equal compares instants, so a change of zone makes no difference.
  EXPECT_TRUE(t_.UTC().Equal(t_));
  const auto tp = t_.TimePoint();
  // Passing requires the time point to carry all nine digits of the fraction.
  EXPECT_TRUE(Time::FromTimePoint(tp).Equal(t_));
}

}  // namespace
}  // namespace zuvak::base
