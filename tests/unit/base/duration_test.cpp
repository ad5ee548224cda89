/*
 * Checks that durations are read and printed in Go's text form. Parsing gives a signed nanosecond
 * count or throws an Error whose wording is compared in full. Printing picks one spelling for each
 * value, so 90s is accepted as input but comes out as 1m30s.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace zuvak::base {
namespace {

// Number and unit pairs add up: 1h1m1.5s is 3600 + 60 + 1.5 seconds. A bare 0 needs no unit, and
// the point may lack digits on one side.
TEST(Duration, ParsesGoSyntax) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  const Case cases[] = {
      {"90s", 90'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"300ms", 300'000'000},
      {"-5s", -5'000'000'000},
      {"0", 0},
      {"+0", 0},
      {"0s", 0},
      {"1h0m0s", 3'600'000'000'000},
      {"2us", 2'000},
      {"2µs", 2'000},
      {"7ns", 7},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1h1m1.5s", 3'661'500'000'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDuration(c.text).Count(), c.ns) << c.text;
  }
}

TEST(Duration, RefusesWhatGoRefuses) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A unit runs on to the next digit or point, so the blank in 1m 30s becomes part of it.
  // 9999999999h is about 3.6e22 ns, beyond the 64-bit limit of about 9.2e18.
  const Case cases[] = {
      {"10", "time: missing unit in duration \"10\""},
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1m 30s", "time: unknown unit \"m \" in duration \"1m 30s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
      // Go's time quoting: bytes outside printable ASCII as \x escapes, quotes escaped.
      {"é", R"(time: invalid duration "\xc3\xa9")"},
      {"1é", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"\"", R"(time: invalid duration "\"")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"1s\t", R"(time: unknown unit "s\x09" in duration "1s\x09")"},
  };
  for (const auto& c : cases) {
    try {
      ParseDuration(c.text);
      // Needed because the comparison sits in the handler: a text that parsed would otherwise pass
      // unnoticed.
      ADD_FAILURE() << c.text << " parsed";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(Duration, PrintsGoForm) {
  using namespace std::chrono_literals;
  struct Case {
    Duration d;
    const char* text;
  };
  // From one minute up, zero seconds are still printed, as in 10m0s. INT64_MIN has no positive
  // counterpart in 64 bits, so its sign cannot be split off by plain negation.
  const Case cases[] = {
      {60s, "1m0s"},
      {600s, "10m0s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {500ms, "500ms"},
      {0s, "0s"},
      {90s, "1m30s"},
      {-5s, "-5s"},
      {1us, "1µs"},
      {7ns, "7ns"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {Duration::Nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.String(), c.text);
  }
}

}  // namespace
}  // namespace zuvak::base
