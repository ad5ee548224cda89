// gen-davido through a sudo identity: who writes the file into a directory of a host, decided
// from the directory and those above it, on given stats and on a real tree of this machine.
#include "deploy/gen_davido.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "remote/executor/local.h"
#include "support/error_text.h"

namespace zuvak::genzuvakc {
namespace {

using zuvak::testing::ErrorOf;

// ChooseWriter is given the numeric stats and returns the name of the identity that writes, or
// throws. It is fed literals here, so no root and no real tree are needed.
TEST(GenDavidoWriter, RootWhereRootAloneControlsTheOwnerInTheirOwn) {
  constexpr uint32_t kOmm = 1000;
  constexpr uint32_t kOther = 1001;
  const PathStat usr{0, 0755};
  // Two pairs show the rule. In a sticky 01777 directory a file of uid 1000 still gives root while
  // one of uid 1001 is refused, yet in a 0755 directory of root the file of 1001 does no harm. A
  // root directory below one of uid 1000 is refused, since whoever owns the parent can rename what
  // lies in it.
  struct Case {
    const char* name;
    std::vector<PathStat> dirs;  // the directory first, up to "/"
    std::optional<PathStat> existing;
    std::string want;  // empty: refused
  } cases[] = {
      {"root's", {{0, 0755}, usr, usr}, {}, "root"},
      {"root's, an earlier file of anyone", {{0, 0755}, usr}, PathStat{kOther, 0755}, "root"},
      {"under sticky /tmp", {{0, 0700}, {0, 01777}, usr}, {}, "root"},
      {"sticky /tmp itself", {{0, 01777}, usr}, {}, "root"},
      {"sticky, the owner's file", {{0, 01777}, usr}, PathStat{kOmm, 0755}, "root"},
      {"sticky, another's file", {{0, 01777}, usr}, PathStat{kOther, 0755}, ""},
      {"group-writable", {{0, 0775}, usr}, {}, ""},
      {"world-writable above", {{0, 0755}, {0, 0777}, usr}, {}, ""},
      {"root's under the owner's", {{0, 0755}, {kOmm, 0700}, usr}, {}, ""},
      {"another's", {{kOther, 0755}, usr}, {}, ""},
      {"the owner's", {{kOmm, 0700}, usr, usr}, {}, "omm"},
      {"the owner's under another's", {{kOmm, 0755}, {kOther, 0777}, usr}, {}, "omm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    const std::string err =
        ErrorOf([&] { got = ChooseWriter("/d", c.dirs, c.existing, kOmm, "omm"); });
    // The refusals share one text, so a mismatch here does not tell which directory caused it; the
    // traced case name does.
    if (c.want.empty()) {
      EXPECT_EQ(err,
                "refuse to write davido into /d for omm: it is neither omm's nor a directory that "
                "nobody but root can change, with every directory above it");
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got, c.want);
    }
  }
}

// The same on directories of this machine, read through a shell: links resolved, "user-owned"
// by chown to nobody (the tests run as root).
TEST(GenDavidoWriter, PlacementOnARealTree) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories to nobody";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // mkdtemp writes the final name over the X's, so this must be a writable array, and the path is
  // taken from it after the call.
  char tmpl[] = "/tmp/zt-davido-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path t = tmpl;
  // A destructor removes the tree, so it also goes when a later ASSERT returns early.
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove_all(p); }
  } remove{t};
  // The mode is set by chmod because the one given at creation would be cut by the umask; 0775 and
  // 01777 would not survive it.
  const auto dir = [&](const std::string& name, mode_t mode, uid_t uid) {
    const std::string p = (t / name).string();
    std::filesystem::create_directories(p);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), uid, 0), 0);
    return p;
  };
  const std::string root = dir("bin", 0755, 0);
  std::filesystem::create_directory_symlink(root, t / "link");
  const std::string own = dir("own", 0700, nobody->pw_uid);
  const std::string shared = dir("shared", 01777, 0);
  // Without this file the sticky directory would yield root. Its owner, the uid after nobody's, is
  // neither root nor nobody, which makes the case a refusal.
  std::ofstream(shared + "/davido") << "planted";
  ASSERT_EQ(::chown((shared + "/davido").c_str(), nobody->pw_uid + 1, 0), 0);
  dir("group", 0775, 0);
  dir("own/root", 0755, 0);

  auto local = executor::NewLocal("127.0.0.1");
  const auto ctx = base::Context::Background();
  // The expected path is the resolved one: both the link and "bin/../bin/" end in bin/davido,
  // without the link's name or the trailing slash.
  struct Case {
    std::string dir;
    std::string writer, path;  // empty writer: refused
  } cases[] = {
      {root, "root", root + "/davido"},
      {(t / "link").string(), "root", root + "/davido"},
      {root + "/../bin/", "root", root + "/davido"},
      {own, "nobody", own + "/davido"},
      {shared, "", ""},
      {(t / "group").string(), "", ""},
      {own + "/root", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Placement got;
    const std::string err = ErrorOf([&] { got = PlaceDavido(ctx, *local, c.dir, "nobody"); });
    if (c.writer.empty()) {
      // The message names the directory as the caller gave it.
      EXPECT_TRUE(err.starts_with("refuse to write davido into " + c.dir + " for nobody")) << err;
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got.writer, c.writer);
      EXPECT_EQ(got.path, c.path);
    }
  }
  // A missing directory has its own error, starting with the path, and is not reported as a
  // refusal.
  EXPECT_TRUE(ErrorOf([&] {
                PlaceDavido(ctx, *local, (t / "none").string(), "nobody");
              }).starts_with((t / "none").string() + ": no such directory"));
}

}  // namespace
}  // namespace zuvak::genzuvakc
