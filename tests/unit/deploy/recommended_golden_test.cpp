// Every recommended value the embedded rules give, for a spread of host memories, against a
// checked-in golden: the database parameters of each product and version and the kernel and
// network card rules, with their memory formulas evaluated, plus the formula forms the evaluator
// must read. Set ZUVAK_UPDATE_GOLDEN=1 to rewrite the golden.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "check/recommend/cmper.h"
#include "check/recommend/formula.h"
#include "cluster/clusterinfo.h"
#include "core/dbversion.h"
#include "core/file.h"
#include "deploy/gen_config.h"
#include "remote/platform/embedded.h"
#include "remote/platform/repo.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using clusterinfo::testing::Out;
using zuvak::testing::FakeExecutor;

class RecommendedGoldenTest : public clusterinfo::testing::ClusterTest {
 protected:
  static void SetUpTestSuite() { platform::LoadEmbededFiles(""); }
};

std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

TEST_F(RecommendedGoldenTest, EveryEmbeddedRuleAndFormula) {
  std::ostringstream out;

  // Database parameters: every product and known version, memory in GB across the tiers.
  auto cfg = config::testing::Load(
      "global: {cluster_name: g, ssh_option: {user: root}}\n"
      "db_servers: [{host: 10.0.0.1}]\n");
  auto model = clusterinfo::NewClusterInfo(ctx_, &cfg, {clusterinfo::WithSaveConfig(false)});
  const int64_t gb = 1024 * 1024;
  const int64_t kbs[] = {4 * gb,  5 * gb,  8 * gb,           9 * gb - 1, 16 * gb,
                         64 * gb, 65 * gb, 100 * gb + 12345, 1024 * gb,  3000 * gb};
  // Each version's first table in full; at the other memories only the entries that differ.
  for (const auto& [vendor, type] : platform::GetSupportDBTypes()) {
    for (const auto& version : type.GetVersions()) {
      GucMap first;
      for (const int64_t kb : kbs) {
        auto inst = std::make_shared<clusterinfo::Instance>(*model->DBInsts().at(0));
        FakeExecutor exec("10.0.0.1", "vyx");
        exec.On("MemTotal", Out(std::to_string(kb) + "\n"));
        inst->ExecMixin = clusterinfo::testing::FakeMixin(
            std::shared_ptr<FakeExecutor>(&exec, [](FakeExecutor*) {}));
        dbversion::VersionCfg v;
        v.Vendor = vendor;
        v.Version = version;
        const GucMap got = GetOptimizeGuc(ctx_, *inst, v);
        out << "db " << vendor << " " << version << " " << kb << "kB:";
        if (got.empty()) out << " (none)";
        out << "\n";
        for (const auto& [k, value] : got) {
          auto it = first.find(k);
          if (it == first.end() || it->second != value) out << "  " << k << " = " << value << "\n";
        }
        if (first.empty()) first = got;
      }
    }
  }

  // Kernel and network card rules, each value through the memory macro (host memory in kB).
  const int64_t host_kbs[] = {0, 1, 1000, 16384000, 2147483655, 1073741823999};
  for (const auto& [table, rules] : {std::pair{"sysctl", recommend::LoadSysctlCmpers()},
                                     std::pair{"net", recommend::LoadNetCmpers()}}) {
    for (const auto& [key, rule] : rules) {
      out << table << " " << key << " " << rule.Cmp << "\n";
      for (const int64_t kb : host_kbs) {
        out << "  " << kb << "kB: soft=" << recommend::ReplaceMemoryMacro(rule.Soft, kb)
            << " hard=" << recommend::ReplaceMemoryMacro(rule.Hard, kb) << "\n";
      }
    }
  }

  // The forms a formula of the rules takes, and what must not evaluate.
  const char* const formulas[] = {
      "16384000 * 0.05",
      "0.5*16",
      "16*0.5",
      "(16 - 4) / 8",
      "1 + 2 * 3",
      "(1 + 2) * 3",
      "10 - 4 - 3",
      "64 / 4 / 2",
      "2 * 3 / 4 * 5",
      "-3 + 2 * 4",
      "-(2 + 3) * 2",
      "3 * -2",
      "3 - -2",
      "+5",
      "1/3",
      "2/3*3",
      "0.1 + 0.2",
      "0.05 * 2147483655",
      "1073741823999 * 0.05",
      "1e3 * 2",
      "2.5E-1 * 8",
      ".5 * 4",
      "5. * 2",
      "  7  ",
      "((((1))))",
      "9007199254740993 * 1",
      "123456789.123456789 * 1000",
      "",
      "1 +",
      "* 2",
      "(1 + 2",
      "1 + 2)",
      "1 2",
      "TOTAL_MEMORY * 2",
      "16GB * 0.5",
      "1..2",
      "()",
  };
  for (const char* f : formulas) {
    std::string got;
    try {
      got = Number(recommend::EvalFormula(f));
    } catch (const std::exception&) {
      got = "error";
    }
    out << "formula \"" << f << "\" = " << got << "\n";
  }

  const std::string path = zuvak::testing::SourceDir() + "/tests/fixtures/recommend/golden.txt";
  if (std::getenv("ZUVAK_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << out.str();
  EXPECT_EQ(out.str(), file::ReadContent(path));
}

}  // namespace
}  // namespace zuvak::install
