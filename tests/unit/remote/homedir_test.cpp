/*
 * Runs GetUserHome against a fake executor with one canned output per case, checking the returned
 * home or the error text, then the first command sent.
 */
#include "remote/homedir.h"

#include <gtest/gtest.h>

#include "support/fake_executor.h"

namespace zuvak::homedir {
namespace {

TEST(GetUserHome, AnswersFromTheAccountLine) {
  struct Case {
    const char* out;
    const char* home;  // nullptr: an error naming user and host
  };
  // The home is the sixth colon-separated field of a passwd line; empty output gives /home/ plus
  // the user name, while output that is no such line throws.
  const Case cases[] = {
      {"omm:x:1000:1000::/data/omm:/bin/bash", "/data/omm"},
      {"", "/home/omm"},  // no getent on the host
      {"-1", nullptr},
      {"garbage", nullptr},
  };
  for (const auto& c : cases) {
    testing::FakeExecutor exec("192.0.2.7", "root");
    exec.Otherwise({c.out, "", nullptr});
    if (c.home != nullptr) {
      EXPECT_EQ(GetUserHome(base::Context(), exec, "omm"), c.home) << c.out;
    } else {
      try {
        GetUserHome(base::Context(), exec, "omm");
        ADD_FAILURE() << c.out;
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("omm@192.0.2.7"), std::string::npos) << e.what();
      }
    }
    // Fatal, so that Calls()[0] below never indexes an empty list.
    ASSERT_FALSE(exec.Calls().empty());
    EXPECT_NE(exec.Calls()[0].Cmd.find("getent passwd 'omm'"), std::string::npos);
  }
}

}  // namespace
}  // namespace zuvak::homedir
