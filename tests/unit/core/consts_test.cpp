/*
 * Checks the timeouts that environment variables can override, and the fixed tables of reserved
 * names, message levels and check items. InitEnvValues reads the variables, changes the global
 * timeouts and records the values in force in EnvValues, so a test sets the variable first and
 * reads the globals afterwards.
 */
#include "core/consts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/color.h"

namespace zuvak::consts {
namespace {

class EnvTimeouts : public ::testing::Test {
 protected:
  // The timeouts are process-wide, so the defaults are put back by hand along with the
  // environment; otherwise a later test would start from the value set here.
  void TearDown() override {
    unsetenv(kEnvCmdExecuteTimeout);
    unsetenv(kEnvSSHConnectTimeout);
    SSHConnectTimeout = base::Duration(std::chrono::seconds(60));
    CmdExecuteTimeout = base::Duration(std::chrono::seconds(600));
  }
};

TEST_F(EnvTimeouts, ValidPositiveValuesReplaceTheDefaults) {
  setenv(kEnvCmdExecuteTimeout, "90s", 1);
  InitEnvValues();
  EXPECT_EQ(CmdExecuteTimeout.String(), "1m30s");
  EXPECT_EQ(EnvValues[kEnvCmdExecuteTimeout], "1m30s");
  EXPECT_EQ(EnvValues[kEnvSSHConnectTimeout], "1m0s");
  EXPECT_EQ(EnvValues.size(), EnvNames().size());
}

TEST_F(EnvTimeouts, InvalidZeroAndNegativeValuesKeepTheDefault) {
  struct Case {
    const char* value;
    bool warns;
  };
  // "10" has no unit and does not parse, which is worth a warning. "-5s" and "0s" parse but are
  // not positive, and they are dropped silently.
  for (const Case& c : {Case{"10", true}, Case{"-5s", false}, Case{"0s", false}}) {
    setenv(kEnvSSHConnectTimeout, c.value, 1);
    testing::internal::CaptureStderr();
    InitEnvValues();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(SSHConnectTimeout.String(), "1m0s") << c.value;
    EXPECT_EQ(EnvValues[kEnvSSHConnectTimeout], "1m0s") << c.value;
    if (c.warns) {
      EXPECT_NE(
          err.find(
              R"(level=warning msg="ignore invalid env \"ZUVAK_SSH_CONNECT_TIMEOUT\"=\"10\"")"),
          std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "") << c.value;
    }
  }
}

TEST(Consts, ReservedNamesLevelsAndItems) {
  EXPECT_EQ(ReservedClusterNames().size(), 36u);
  EXPECT_FALSE(ReservedClusterNames().contains("failover"));
  EXPECT_TRUE(ReservedClusterNames().contains("faliover"));
  EXPECT_TRUE(ReservedClusterNames().contains("start"));

  // Colour is a global switch. It is off for the plain text, on for the escape codes, and off
  // again at the end for the tests that follow.
  color::SetEnabled(false);
  EXPECT_EQ(MsgLevelString(kMsgLevelOK), "OK");
  EXPECT_EQ(MsgLevelString(5), "");
  EXPECT_EQ(MsgLevelString(0), "");
  color::SetEnabled(true);
  EXPECT_EQ(MsgLevelString(kMsgLevelAbnormal), "\x1b[31mAbnormal\x1b[0m");
  color::SetEnabled(false);

  ASSERT_EQ(CheckItems().size(), 19u);
  // Indexes start at 0 while this item's number is 10, so the entry at index 9 prints as A10.
  EXPECT_EQ(CheckItemString(CheckItems()[9].number), "A10");
  EXPECT_EQ(CheckItems()[9].checkers.size(), 3u);
}

}  // namespace
}  // namespace zuvak::consts
