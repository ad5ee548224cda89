#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "topology/codec.h"
#include "topology/config.h"
#include "topology_testing.h"

namespace zuvak::config {
namespace {

using testing::FixturePath;

class GoldenTest : public testing::TopologyTest,
                   public ::testing::WithParamInterface<const char*> {};

// Each fixture read from its file is tidied into its golden form; set ZUVAK_UPDATE_GOLDEN=1 to
// rewrite the golden files.
TEST_P(GoldenTest, TidiedFormRoundTripsAndValidates) {
  const std::string name = GetParam();
  Config c = InitFromYaml(FixturePath(name + ".yml"), true);
  const std::string tidied = ToYaml(c);
  const std::string golden_path = FixturePath(name + ".tidy.yml");
  if (std::getenv("ZUVAK_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path) << tidied;
  EXPECT_EQ(tidied, file::ReadContent(golden_path));

  // Tidying again changes nothing, on the same model and on the model read back.
  c.Tidy();
  EXPECT_EQ(ToYaml(c), tidied);
  Config again = ConfigFromYaml(tidied);
  again.Tidy();
  EXPECT_EQ(ToYaml(again), tidied);

  EXPECT_NO_THROW(c.Validate({.StrictMode = true}));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, GoldenTest,
                         ::testing::Values("single", "replication", "cm", "dss", "jump"));

}  // namespace
}  // namespace zuvak::config
