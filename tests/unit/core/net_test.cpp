#include "core/net.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace zuvak::util {
namespace {

TEST(NetTest, IsValidIPv4) {
  const struct {
    const char* addr;
    bool want;
  } cases[] = {{"10.0.0.1", true},
               {"0.0.0.0", false},
               {"255.255.255.255", false},
               {"fe80::1", false},
               {"::ffff:10.0.0.1", true},
               {"::ffff:0a00:0001", true},
               {"::ffff:0.0.0.0", true},
               {"010.0.0.1", false},
               {"1.2.3", false},
               {"10.0.0.256", false},
               {"", false},
               {"localhost", false},
               {"1.2.3.4 ", false},
               {"::10.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsValidIPv4(c.addr), c.want) << c.addr;
}

TEST(NetTest, IsLoopbackAddr) {
  for (const char* yes : {"127.0.0.1", "localhost", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackAddr(yes)) << yes;
  }
  for (const char* no : {"LOCALHOST", "10.0.0.1", "", "::2", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackAddr(no)) << no;
  }
}

TEST(NetTest, IsLocalIP) {
  EXPECT_FALSE(IsLocalIP(""));
  EXPECT_TRUE(IsLocalIP("localhost"));
  EXPECT_TRUE(IsLocalIP("::1"));
  EXPECT_TRUE(IsLocalIP("127.0.0.2"));
  try {
    IsLocalIP("LOCALHOST");
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "invalid ip address: LOCALHOST");
  }
  EXPECT_FALSE(IsLocalIP("192.0.2.123"));  // documentation range, never configured
  EXPECT_FALSE(IsLocalIP("192.0.2.123"));
  const std::string own = GetLocalIP();
  if (own.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  EXPECT_FALSE(IsLoopbackAddr(own));
  EXPECT_TRUE(IsLocalIP(own));
  EXPECT_TRUE(IsLocalIP(own));
  if (IsValidIPv4(own)) {
    EXPECT_TRUE(IsLocalIP("::ffff:" + own));
  }
  EXPECT_EQ(GenDeployerContent(), GetCurrentUser() + "\n" + own + "\n");
}

}  // namespace
}  // namespace zuvak::util
