// The recommended parameter tables against their goldens, and the refusals.
#include "check/recguc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/color.h"
#include "core/embed.h"
#include "core/file.h"
#include "support/error_text.h"
#include "support/test_paths.h"

namespace zuvak::recguc {
namespace {

using zuvak::testing::ErrorOf;

// Golden files sit under the source directory, so the update mode below rewrites the fixtures
// themselves and not a copy.
std::string Golden(const std::string& name) {
  return zuvak::testing::SourceDir() + "/tests/fixtures/recguc/" + name;
}

// Colour output is a process-wide switch that the tests flip. TearDown also runs after a failed
// test, so the next one starts with colour off.
class RecGucTest : public ::testing::Test {
 protected:
  void TearDown() override { color::SetEnabled(false); }

  // Errors from PrintRecPars pass through uncaught, which lets the refusal tests wrap this call in
  // ErrorOf.
  std::string Print(const std::vector<std::string>& versions, const std::string& type = "vyxdb") {
    std::ostringstream out;
    PrintRecPars(out, versions, type);
    return out.str();
  }
  // Set ZUVAK_UPDATE_GOLDEN=1 to rewrite the golden files.
  void ExpectGolden(const std::string& got, const std::string& name) {
    // Only the presence of the variable counts, so even an empty value rewrites the file. The
    // temporary stream closes at the end of this statement, so the text is on disk before the next
    // line reads it back. In this mode the comparison sees what was just written.
    if (std::getenv("ZUVAK_UPDATE_GOLDEN") != nullptr) std::ofstream(Golden(name)) << got;
    EXPECT_EQ(got, file::ReadContent(Golden(name))) << got;
  }
};

struct GoldenCase {
  std::vector<std::string> versions;
  std::string type;
  bool colour;
  std::string golden;
};

TEST_F(RecGucTest, TablesMatchTheirGoldens) {
  const std::vector<GoldenCase> cases = {
      {{"5.0.6"}, "vyxdb", true, "vyxdb-5.0.6.txt"},
      {{"2.0.0"}, "vyxdb", true, "vyxdb-2.0.0.txt"},
      {{"2.0.0", "2.0.1"}, "ranqo", true, "ranqo-2.0.0-2.0.1.txt"},
      {{"3.0.0", "5.0.6"}, "vyxdb", true, "vyxdb-3.0.0-5.0.6.colour.txt"},
      {{"3.0.0", "5.0.6"}, "vyxdb", false, "vyxdb-3.0.0-5.0.6.txt"},
      // Only the first two of three are compared.
      {{"3.0.0", "5.0.6", "2.0.0"}, "vyxdb", true, "vyxdb-3.0.0-5.0.6.colour.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    // The switch keeps its value from the previous case, so each case sets it before printing; the
    // list goes from colour to plain and back.
    color::SetEnabled(c.colour);
    ExpectGolden(Print(c.versions, c.type), c.golden);
  }
}

// Two equal overlays colour nothing; without colour output no escape is written at all.
TEST_F(RecGucTest, ColoursOnlyWhereValuesDifferAndOnlyWhenEnabled) {
  color::SetEnabled(true);
  EXPECT_EQ(Print({"2.0.0", "2.0.1"}, "ranqo").find('\x1b'), std::string::npos);
  // Working on the rows before layout keeps cells apart: column 0 is the parameter, column 1 its
  // memory range, then one value per version, here 3.0.0 in column 2 and 5.0.6 in column 3.
  const auto rows = GenerateDiffTableBody(
      {ReadDBVersionYAML("3.0.0", "vyxdb"), ReadDBVersionYAML("5.0.6", "vyxdb")});
  std::map<std::string, std::vector<std::string>> coloured;
  for (const auto& row : rows) {
    // Values start at column 2. The map records which cells are coloured but not their column, so
    // the loop further down checks the sides.
    for (size_t i = 2; i < row.size(); ++i) {
      if (row[i].find('\x1b') != std::string::npos) coloured[row[0]].push_back(row[i]);
    }
  }
  using V = std::vector<std::string>;
  // Comparing whole maps also fails on an extra coloured cell. A parameter that one version lacks
  // counts as a difference: its value is red and the empty cell opposite stays uncoloured.
  EXPECT_EQ(coloured, (std::map<std::string, V>{
                          {"enable_resource_track", V{"\x1b[31moff\x1b[0m"}},
                          {"enable_global_syscache", V{"\x1b[31moff\x1b[0m"}},
                      }));
  // First column for the one only in 3.0.0, second for the one only in 5.0.6.
  for (const auto& row : rows) {
    if (row[0] == "enable_resource_track") {
      EXPECT_EQ(row[3], "");
    }
    if (row[0] == "enable_global_syscache") {
      EXPECT_EQ(row[2], "");
    }
  }
  color::SetEnabled(false);
  EXPECT_EQ(Print({"3.0.0", "5.0.6"}).find('\x1b'), std::string::npos);
}

TEST_F(RecGucTest, MergedSetsOfTheProfiles) {
  const GucMap v506 = ReadDBVersionYAML("5.0.6", "vyxdb");
  // The base gives 47 entries, the fixed values 7, and this overlay adds enable_global_syscache
  // and enable_opfusion: 47 + 7 + 2 = 56.
  EXPECT_EQ(v506.size(), 56u);
  EXPECT_EQ(v506.at("enable_global_syscache"), "off");
  EXPECT_EQ(v506.at("enable_opfusion"), "off");
  EXPECT_EQ(v506.at("log_line_prefix"), "'%m %u %d %r %p %S'");
  // Fails if the base or an overlay leaves a fixed parameter with another value.
  for (const auto& [k, v] : FixedGucs()) EXPECT_EQ(v506.at(k), v) << k;

  // An empty overlay: the base and the fixed values.
  EXPECT_EQ(ReadDBVersionYAML("2.0.0", "vyxdb").size(), 47u + 7u);
  const GucMap ranqo = ReadDBVersionYAML("2.0.0", "ranqo");
  // The map holds one entry per key, so a parameter placed in two layers raises this total only
  // once.
  EXPECT_EQ(ranqo.size(), 48u + 7u + 4u);
  for (const char* k : {"enable_ustore", "async_submit", "enable_thread_pool", "enable_codegen",
                        "enable_opfusion"}) {
    EXPECT_EQ(ranqo.at(k), "off") << k;
  }

  // Every supported version of the product has its overlay.
  for (const char* v : {"2.0.0", "2.0.1", "2.0.3", "2.0.4", "2.1.1", "3.0.0", "3.0.1", "3.0.2",
                        "3.0.3", "3.0.4", "3.0.5", "3.0.6", "3.0.7", "3.1.0", "3.1.1", "5.0.0",
                        "5.0.1", "5.0.2", "5.0.3", "5.0.4", "5.0.5", "5.0.6", "5.1.0"}) {
    EXPECT_TRUE(embed::Exists(std::string("profile/db/vyxdb-") + v + ".yaml")) << v;
  }
  EXPECT_EQ(ReadDBVersionYAML("3.0.4", "vyxdb").at("enable_opfusion"), "off");
  // Absent is not the same as "on"; count is used because at would throw for a missing key.
  EXPECT_EQ(ReadDBVersionYAML("3.1.1", "vyxdb").count("enable_opfusion"), 0u);
}

TEST_F(RecGucTest, MemoryParametersPrintTheirTiers) {
  // The passed "x" and "y" do not appear: a tiered parameter prints its own values, one row per
  // range. Ranges exclude the lower bound and include the upper, so 8GB falls in the first. The
  // last argument, when true, drops the second value column.
  EXPECT_EQ(genParamsRows("max_process_memory", "x", "y", false),
            (Rows{{"max_process_memory", "(4GB,8GB]", "0.6*memSize", "0.6*memSize"},
                  {"max_process_memory", "(8GB,64GB]", "0.7*memSize", "0.7*memSize"},
                  {"max_process_memory", "(64GB,+∞)", "0.8*memSize", "0.8*memSize"}}));
  EXPECT_EQ(genParamsRows("wal_buffers", "", "", true),
            (Rows{{"wal_buffers", "(4GB,8GB]", "128MB"},
                  {"wal_buffers", "(8GB,64GB]", "512MB"},
                  {"wal_buffers", "(64GB,+∞)", "1GB"}}));
  // A parameter without tiers gives a single row with an empty range and the passed value.
  EXPECT_EQ(genParamsRows("ssl", "off", "", true), (Rows{{"ssl", "", "off"}}));
}

TEST_F(RecGucTest, Refusals) {
  EXPECT_EQ(ErrorOf([&] { Print({"5.0.6"}, "VyxDB"); }), "specify database type [ vyxdb, ranqo ]");
  EXPECT_EQ(ErrorOf([&] { Print({"5.0.6"}, "openvodav"); }),
            "specify database type [ vyxdb, ranqo ]");
  EXPECT_EQ(ErrorOf([&] { Print({"9.9.9"}); }), "version 9.9.9 not exist");
  // Nothing is printed unless every version was read.
  std::ostringstream out;
  EXPECT_EQ(ErrorOf([&] {
              PrintRecPars(out, {"5.0.6", "9.9.9"}, "vyxdb");
            }),
            "version 9.9.9 not exist");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(ErrorOf([&] { getConfNames("5.0.6", "mysql"); }), "unknown db type: mysql");
  // The type is matched here without regard to case and the paths come out in lower case, while
  // PrintRecPars above refuses "VyxDB".
  EXPECT_EQ(getConfNames("5.0.6", "RANQO"),
            std::make_pair(std::string("profile/db/ranqo-base.yaml"),
                           std::string("profile/db/ranqo-5.0.6.yaml")));
}

}  // namespace
}  // namespace zuvak::recguc
