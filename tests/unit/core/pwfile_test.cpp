// The running user from the password file, as davido reads it without the C library's user
// database.
#include "core/pwfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/homedir.h"
#include "core/net.h"

namespace zuvak::pwfile {
namespace {

TEST(PwfileTest, LookupTakesTheLineOfTheUid) {
  const std::string path = ::testing::TempDir() + "passwd-" + std::to_string(getpid());
  std::ofstream(path) << "root:x:0:0:root:/root:/bin/bash\n"
                         "# a comment:x:1001:1001::/nowhere:/bin/sh\n"
                         "+nis:x:1001:1001::/compat:/bin/sh\n"
                         "short:x:1001\n"
                         ":x:1001:1001::/noname:/bin/sh\n"
                         "omm:x:1001:1001:Database,,,:/home/omm:/bin/bash\n"
                         "later:x:1001:1001::/home/later:/bin/sh\n"
                         "u10010:x:10010:10010::/home/u10010:/bin/sh\n";
  struct Case {
    uid_t uid;
    std::optional<User> want;
  };
  const Case cases[] = {
      {0, User{"root", "/root"}},
      {1001, User{"omm", "/home/omm"}},  // the first complete line with a name
      {10010, User{"u10010", "/home/u10010"}},
      {100, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const auto got = Lookup(path, c.uid);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Name, c.want->Name);
      EXPECT_EQ(got->Home, c.want->Home);
    }
  }
  EXPECT_FALSE(Lookup(path + ".missing", 0).has_value());
  std::remove(path.c_str());
}

TEST(PwfileTest, FileOnlyModeAnswersForTheProgramsLookups) {
  const auto me = Lookup("/etc/passwd", getuid());
  ASSERT_TRUE(me.has_value()) << "the test user has no line in /etc/passwd";
  UseFileOnly();
  EXPECT_EQ(util::GetCurrentUser(), me->Name);
  const char* home = std::getenv("HOME");
  const std::string saved = home != nullptr ? home : "";
  unsetenv("HOME");
  EXPECT_EQ(homedir::HomeDir(), me->Home);
  if (home != nullptr) setenv("HOME", saved.c_str(), 1);
  UseFileOnly(false);
}

}  // namespace
}  // namespace zuvak::pwfile
