// gen-davido: its refusals and the copy written on this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "commands_testing.h"
#include "core/embed.h"
#include "core/file.h"
#include "deploy/gen_davido.h"
#include "support/error_text.h"
#include "topology/codec.h"
#include "topology/config.h"
#include "topology/metadata.h"

namespace zuvak::commands {
namespace {

using zuvak::testing::ErrorOf;

class GenDavidoCmdTest : public testing::CommandTest {
 protected:
  static std::string Image() {
    struct utsname un {};
    ::uname(&un);
    return std::string(embed::Read(install::DavidoImagePath(un.machine)));
  }
};

TEST_F(GenDavidoCmdTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"gen-davido", "-n", "nope"}, "[ZUVAK-4030] cluster nope doesn't exist"},
      {{"gen-davido", "--arch", "ppc64"}, "arch only support [x86_64 arm64]"},
      {{"gen-davido", "--arch", "amd64"}, "arch only support [x86_64 arm64]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { Run(c.args); }), c.want) << c.args.back();
    EXPECT_EQ(LastOut(), "");
  }
  // An image this build does not carry.
  struct utsname un {};
  ::uname(&un);
  const std::string other = std::string(un.machine) == "x86_64" ? "arm64" : "x86_64";
  EXPECT_EQ(ErrorOf([&] {
              Run({"gen-davido", "--arch", other, "-o", dir_});
            }),
            "davido not support arch '" + other + "'");
  EXPECT_FALSE(file::IsExist(dir_ + "/davido"));
}

// Without --arch the machine's own image; an older, longer file is replaced byte for byte by a
// new one (another name of the old file keeps its bytes), a link there is replaced and not written
// through, and -H without a name is still a local delivery.
TEST_F(GenDavidoCmdTest, LocalCopyReplacesTheFile) {
  const std::string path = dir_ + "/davido";
  const std::string old(Image().size() + 4096, 'x');
  std::ofstream(path) << old;
  std::filesystem::create_hard_link(path, dir_ + "/running");
  const std::string out = Run({"gen-davido", "-o", dir_, "-H", "10.9.9.9"});
  EXPECT_TRUE(base::Contains(out, "Generate zuvakc successfully")) << out;
  EXPECT_TRUE(file::ReadContent(path) == Image());
  EXPECT_TRUE(file::ReadContent(dir_ + "/running") == old);

  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir_ + "/running", path);
  Run({"gen-davido", "-o", dir_});
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_TRUE(file::ReadContent(path) == Image());
  EXPECT_TRUE(file::ReadContent(dir_ + "/running") == old);
  for (const auto& name : file::ListDir(dir_)) EXPECT_FALSE(name.starts_with(".davido")) << name;

  // In the working directory when no directory is given.
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  std::filesystem::remove(path);
  struct utsname un {};
  ::uname(&un);
  Run({"gen-davido", "--arch", std::string(un.machine) == "x86_64" ? "x86_64" : "arm64"});
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(file::ReadContent(path) == Image());
}

// An address that is no database instance of the cluster stops the run before any host is
// reached.
TEST_F(GenDavidoCmdTest, UnknownHostOfTheCluster) {
  metadata::InitMetadata();
  auto cfg = config::ConfigFromYaml(R"(global:
  cluster_name: gd
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  ssh_option:
    user: root
    conn_timeout: 1s
db_servers:
  - host: 10.0.0.1
    role: primary
)");
  cfg.Tidy();
  file::MkdirAll(metadata::ClusterPath("gd"), 0700);
  metadata::SaveConfig(&cfg);
  EXPECT_EQ(ErrorOf([&] {
              Run({"gen-davido", "-n", "gd", "-H", "10.0.0.9"});
            }),
            "[ZUVAK-50106] not found host 10.0.0.9 in cluster");
  EXPECT_EQ(LastOut(), "");
}

}  // namespace
}  // namespace zuvak::commands
