// The recommended-value operators and the two embedded rule tables.
#include "check/recommend/cmper.h"

#include <gtest/gtest.h>

#include "check/recommend/formula.h"
#include "support/error_text.h"

namespace zuvak::recommend {
namespace {

// Pins how recommended-value rules behave: a Cmper holds an operator code and its values, and
// CmpFunc turns it into a function that takes the expected text first and the actual text second.
// Later tests cover the formulas that work out a value from the memory size, and the rules loaded
// from the two embedded tables. In the numeric operators, text that is not an unsigned 64-bit
// number throws instead of failing the comparison.
struct Case {
  std::string cmp;
  std::string expected;
  std::string actual;
  bool pass;
};

TEST(CmperTest, OperatorsCompareExpectedWithActual) {
  // eq trims blanks around the value but compares text, so 01 is not 1. te and tg split on blanks
  // and tabs and need equal field counts; tg then wants no actual field below its expected one. ae
  // with percent 0 falls back to 1 percent: 12 gives 11.88 to 12.12, and the results fit bounds
  // cut to 11 and 12.
  const Case cases[] = {
      {"eq", "1", " 1 ", true},
      {"eq", "1", "01", false},
      {"le", "10", "10", true},
      {"le", "10", "11", false},
      {"ge", "65535", "65535", true},
      {"ge", "65535", "65534", false},
      {"ge", "1073741824", "18446744073709551615", true},  // 2^64 - 1, as kernels report
      {"te", "8192 250000 16777216", "8192\t250000\t16777216", true},
      {"te", "8192 250000 16777216", "8192 250000", false},
      {"te", "", "", true},
      {"tg", "250 6400000 1000 25600", "250\t32000\t100\t128", false},
      {"tg", "250 6400000 1000 25600", "250 6400000 1000 25600 1", false},
      {"tg", "250 6400000 1000 25600", "251 6400001 1000 25600", true},
      {"tg", "", "", true},
      {"ae", "12", "11", true},
      {"ae", "12", "12", true},
      {"ae", "12", "10", false},
      {"ae", "12", "13", false},
  };
  for (const auto& c : cases) {
    Cmper rule{c.cmp, "", c.expected, {}, 0};
    EXPECT_EQ(rule.CmpFunc()(c.expected, c.actual), c.pass)
        << c.cmp << " " << c.expected << " vs " << c.actual;
  }
}

TEST(CmperTest, NumbersThatDoNotParseAreErrors) {
  Cmper ge{"ge", "", "1", {}, 0};
  const auto f = ge.CmpFunc();
  // The last value is 2^64, one more than an unsigned 64-bit number can hold.
  for (const std::string bad : {"-1", "1.5", "", "18446744073709551616"}) {
    EXPECT_THROW(f("1", bad), std::exception) << bad;
  }
  // Expected first: with both malformed, the expected value's error is the one.
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { f("x", "y"); }),
            "strconv.ParseUint: parsing \"x\": invalid syntax");
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { f("1", "18446744073709551616"); }),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  // Both sides have two fields here, so the x is read and throws.
  Cmper tg{"tg", "", "", {}, 0};
  EXPECT_THROW(tg.CmpFunc()("1 x", "1 2"), std::exception);
  // A count mismatch is decided before any field is read.
  EXPECT_FALSE(tg.CmpFunc()("1 x", "1"));
}

// The values themselves are in the recommended-value golden (deploy tests); here the failures.
TEST(CmperTest, FormulasThatDoNotEvaluateNameTheirPlace) {
  // The memory size replaces the name before parsing, so the message quotes 16. Positions count
  // from 1: x is the sixth character, and the missing bracket below is reported one past the
  // formula's seven characters.
  EXPECT_EQ(zuvak::testing::ErrorOf([] { ReplaceMemoryMacro("TOTAL_MEMORY * x", 16); }),
            "parse formula '16 * x' failed, error: unexpected 'x' at position 6");
  EXPECT_EQ(zuvak::testing::ErrorOf([] { ReplaceMemoryMacro("(TOTAL_MEMORY * 2", 16); }),
            "parse formula '(16 * 2' failed, error: missing ')' at position 8");
  // No names: neither the floating-point specials nor functions.
  for (const std::string bad :
       {"inf * 2", "nan", "infinity", "0x10", "sqrt(4)", "2 ^ 3", "1e999"}) {
    EXPECT_THROW(EvalFormula(bad), std::exception) << bad;
  }
  // Nesting without end fails instead of running out of stack.
  std::string deep(100000, '(');
  deep += '1';
  deep.append(100000, ')');
  EXPECT_THROW(EvalFormula(deep), std::exception);
  // Signs nest without brackets, so their depth needs a check of its own.
  std::string negated(100000, '-');
  negated += '1';
  EXPECT_THROW(EvalFormula(negated), std::exception);
}

TEST(CmperTest, ApproximationStoresItsNormalisedPercent) {
  Cmper rule{"ae", "", "12", {}, 0};
  EXPECT_TRUE(rule.CmpFunc()("12", "11"));
  EXPECT_EQ(rule.AprxPercent, 1u);
  Cmper wide{"ae", "", "12", {}, 250};
  // 250 is capped at 100 percent, which spreads 12 from 0 to 24, so 25 is the first value above to
  // fail.
  const auto f = wide.CmpFunc();
  EXPECT_TRUE(f("12", "0"));
  EXPECT_TRUE(f("12", "24"));
  EXPECT_FALSE(f("12", "25"));
  EXPECT_EQ(wide.AprxPercent, 100u);
}

TEST(CmperTest, UnknownOperatorFailsWhenCompared) {
  Cmper rule{"gt", "", "1", {}, 0};
  const auto f = rule.CmpFunc();  // choosing it is fine
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { f("1", "2"); }), "invalid cmp func gt");
}

TEST(CmperTest, EmbeddedTablesHoldTheShippedRules) {
  const auto net = LoadNetCmpers();
  ASSERT_EQ(net.size(), 3u);
  for (const std::string name : {"mtu", "rx", "tx"}) {
    EXPECT_EQ(net.at(name).Cmp, "ge");
    EXPECT_TRUE(net.at(name).Hard.empty());
  }
  EXPECT_EQ(net.at("mtu").Soft, "1500");
  EXPECT_EQ(net.at("rx").Soft, "4096");

  const auto sysctl = LoadSysctlCmpers();
  // The count is pinned: adding or dropping a rule in the table means changing it here.
  ASSERT_EQ(sysctl.size(), 30u);
  EXPECT_EQ(sysctl.at("net.ipv4.tcp_retries2").Cmp, "ae");
  EXPECT_EQ(sysctl.at("net.ipv4.tcp_rmem").Soft, "8192 250000 16777216");
  // Loading keeps the formula as text, since the memory size is not known yet.
  EXPECT_EQ(sysctl.at("vm.min_free_kbytes").Soft, "TOTAL_MEMORY * 0.05");
  EXPECT_EQ(sysctl.at("kernel.sem").Hard, "250 6400000 1000 25600");
  EXPECT_TRUE(sysctl.at("kernel.sem").Soft.empty());
  EXPECT_EQ(sysctl.at("kernel.shmmax").Soft, "4398046511104");
  EXPECT_EQ(sysctl.at("kernel.shmmax").Hard, "536870912");
  const auto& deps = sysctl.at("vm.overcommit_ratio").DependsOn;
  ASSERT_EQ(deps.size(), 1u);
  EXPECT_EQ(deps[0].Key, "vm.overcommit_memory");
  EXPECT_EQ(deps[0].Value, "2");
  int with_deps = 0;
  // The percent stays 0 as loaded, because the fallback to 1 is applied through CmpFunc and not by
  // the loader.
  for (const auto& [name, rule] : sysctl) {
    with_deps += rule.DependsOn.empty() ? 0 : 1;
    EXPECT_EQ(rule.AprxPercent, 0u) << name;
  }
  EXPECT_EQ(with_deps, 1);
}

}  // namespace
}  // namespace zuvak::recommend
