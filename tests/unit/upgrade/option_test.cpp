// The upgrade options' check.
#include "upgrade/option.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/file.h"
#include "support/error_text.h"

namespace zuvak::upgrade {
namespace {

using zuvak::testing::ErrorOf;

// Runs Validate on a table of mode, patch and skip values and compares the error text, then both
// fields as the call left them. Each row gets a new Option, so no row sees what an earlier one
// changed. The rows share one temporary directory that holds patch.tar.gz and is the working
// directory during the loop.
TEST(OptionTest, Validate) {
  const std::filesystem::path dir = file::TempDir();
  std::ofstream(dir / "patch.tar.gz") << "x";
  const std::filesystem::path cwd = std::filesystem::current_path();
  // The bare name patch.tar.gz is found only from here, and its row expects the absolute form.
  std::filesystem::current_path(dir);
  struct Case {
    std::string mode, patch;
    bool skip;
    std::string error, want_mode, want_patch;
  };
  const std::string abs = (dir / "patch.tar.gz").string();
  const Case cases[] = {
      {"REPLACE", "", false, "", "replace", ""},
      {"Cover", "", false, "", "cover", ""},
      {"fast", "", false, "invalid mode value: fast", "fast", ""},
      {"", "", false, "invalid mode value: ", "", ""},
      {"replace", "patch.tar.gz", false, "", "replace", abs},
      {"replace", abs, false, "", "replace", abs},
      {"replace", "missing.tar.gz", false, "plugin upgrade package missing.tar.gz not found",
       "replace", "missing.tar.gz"},
      // The patch is checked before the mode, and a refused mode changes no path.
      {"fast", "patch.tar.gz", false, "invalid mode value: fast", "fast", "patch.tar.gz"},
      {"fast", "missing.tar.gz", true, "", "fast", "missing.tar.gz"},
  };
  for (const Case& c : cases) {
    Option o;
    o.Mode = c.mode;
    o.PluginUpgradePatch = c.patch;
    o.SkipValidateOption = c.skip;
    EXPECT_EQ(ErrorOf([&] { o.Validate(); }), c.error) << c.mode << " " << c.patch;
    EXPECT_EQ(o.Mode, c.want_mode) << c.mode;
    EXPECT_EQ(o.PluginUpgradePatch, c.want_patch) << c.patch;
  }
  // Must come before remove_all, or the process would stay in a deleted directory and
  // current_path() would fail afterwards.
  std::filesystem::current_path(cwd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuvak::upgrade
