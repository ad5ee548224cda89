// Registration of an OS profile through the dialogue, and the dump of the loaded profiles.
#include "remote/platform/register.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "commands_testing.h"
#include "core/file.h"
#include "remote/platform/embedded.h"
#include "support/error_text.h"
#include "support/scripted_prompter.h"
#include "support/test_paths.h"

namespace zuvak::registrar {
namespace {

namespace fs = std::filesystem;
using testing::ErrorOf;
using testing::ScopedPrompter;
using testing::ScriptedPrompter;

// Both the answers to the dialogue and the profile directory belong to one test. A run of
// `register` writes a profile that a later `Run` in the same test loads as the next start would.
class RegisterTest : public testing::CommandTest {
 protected:
  // The dialogue's answers for an OS.
  std::shared_ptr<ScriptedPrompter> Answers(const std::string& id, const std::string& major,
                                            const std::string& arch) {
    auto p = std::make_shared<ScriptedPrompter>();
    // The calls follow the order of the dialogue's questions, so a question added or moved there
    // must be added or moved here. The optional pretty name stays empty, and the last two answers
    // are the same for whichever OS is passed in.
    p->Choice("os", "Select registrar type")
        .NotEmpty(id, "Enter ID which in '/etc/os-release'")
        .Text(major, "Enter os major version")
        .Text("", "Enter OS pretty name which in '/etc/os-release'(optional)")
        .Choice(arch, "Choose cpu architecture")
        .Choice("dpkg", "Choose package manager")
        .Choice("openEuler", "Choose installation package");
    return p;
  }
  std::vector<std::string> Files() const { return file::ListDir(ProfileDir()); }
};

// One long sequence on one directory: register, load, dump, dump again, load again. The steps
// build on each other's files, so their order matters.
TEST_F(RegisterTest, NewOSThenDump) {
  auto script = Answers("myos", "15", "arm64");
  {
    // The prompter is replaced for this block alone; the later runs ask nothing. `script` is
    // shared, so it outlives the block and can still be questioned after it.
    ScopedPrompter scoped(script);
    EXPECT_EQ(Run({"register"}),
              "OS major version means the first number of os version splited by dot\n"
              "Such as 7.6, you just need enter 7\n"
              "Choose exist installation package for your os.\n"
              "If you don not know how to jduge which one to choose,\n"
              "you can excute 'getconf GNU_LIBC_VERSION' on your system,\n"
              "then if glic version equals or lower than 2.17, you should choose 'CentOS',\n"
              "otherwise\uff0cyou should choose 'openEuler' instead.\n"
              "generating seq id for your os...\n"
              "generate success, its seq id: 2515020\n"
              "register success\n");
  }
  EXPECT_TRUE(script->Done());
  // A registered file is named by id, major version and architecture. The dump below names its
  // copy of the same profile 2515020-myos-15-arm64.yaml, so the two lie side by side.
  EXPECT_EQ(Files(), std::vector<std::string>{"myos15-arm64.yaml"});
  // The whole text is compared, so a field added, renamed or moved in the written profile has to
  // be changed here too.
  EXPECT_EQ(file::ReadContent(ProfileDir() + "/myos15-arm64.yaml"),
            "seq_id: 2515020\n"
            "os_id: myos\n"
            "major_version: \"15\"\n"
            "arch: arm64\n"
            "fully_tested: \"\"\n"
            "pretty_name: \"\"\n"
            "test_versions: []\n"
            "available_vendor:\n"
            "    os: openEuler\n"
            "    arch: arm64\n"
            "    cpu: \"\"\n"
            "    pkgs: {}\n"
            "pkg_manager: dpkg\n"
            "required_softwares: []\n"
            "required_tools: []\n");
  EXPECT_EQ(fs::status(ProfileDir()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Read at the next start; then dumped with every loaded profile and the README.
  EXPECT_TRUE(base::Contains(Run({"candidate", "os", "--arm64"}), "2515020 | myos 15 (arm64)"));
  Run({"dump-os-profiles"});
  auto files = Files();
  // 41 built-in profiles, the registered file, its dumped copy and the README make 44.
  EXPECT_EQ(files.size(), 41u + 1u + 1u + 1u);
  EXPECT_EQ(file::ReadContent(ProfileDir() + "/README.md"),
            file::ReadContent(zuvak::testing::SourceDir() + "/embeds/profile/os/README.md"));
  const std::string centos = ProfileDir() + "/1007010-centos-7-x86_64.yaml";
  // A dumped profile carries the default lists its source left out.
  EXPECT_TRUE(base::Contains(file::ReadContent(centos), "      pkg_name: iproute2\n"));
  EXPECT_TRUE(file::IsExist(ProfileDir() + "/2515020-myos-15-arm64.yaml"));

  // A second dump writes nothing; a deleted file is written again, alone.
  const std::string ubuntu = ProfileDir() + "/1518010-ubuntu-18-x86_64.yaml";
  // The edit marks the file: a dump that overwrote existing files would remove it. The other
  // file's text is read before the removal, to compare with what the dump writes anew.
  std::ofstream(centos) << "edited\n";
  const std::string ubuntu_text = file::ReadContent(ubuntu);
  fs::remove(ubuntu);
  Run({"dump-os-profiles"});
  EXPECT_EQ(file::ReadContent(centos), "edited\n");
  EXPECT_EQ(file::ReadContent(ubuntu), ubuntu_text);
  EXPECT_EQ(Files().size(), files.size());

  // The next start still has the registered profile: the dumped copies are refused one by one.
  std::ofstream(centos) << file::ReadContent(ubuntu);
  const std::string out = Run({"candidate", "os", "--arm64"});
  EXPECT_TRUE(base::Contains(out, "2515020 | myos 15 (arm64)")) << out;
  // The CentOS file was just given the Ubuntu profile's text, so 1518010 now stands under two
  // names here besides the built-in profile. Such a refusal is logged and leaves the run and the
  // registered profile working.
  EXPECT_TRUE(base::Contains(Logged(), "seqID '1518010' duplicated"));
  EXPECT_FALSE(base::Contains(Logged(), "README.md"));
}

// The number follows from id, version and architecture, so registering an OS that is built in
// yields the built-in number again. Registration still succeeds and writes its file; the duplicate
// is refused when the profiles are loaded.
TEST_F(RegisterTest, EmbeddedOSRepeatsItsSequenceNumber) {
  ScopedPrompter scoped(Answers("centos", "7", "x86_64"));
  EXPECT_TRUE(base::Contains(Run({"register"}), "generate success, its seq id: 1007010\n"));
  EXPECT_EQ(Files(), std::vector<std::string>{"centos7-x86_64.yaml"});
  Run({"candidate", "cpu"});
  Run({"candidate", "os"});  // the next start refuses it
  EXPECT_TRUE(base::Contains(Logged(), "centos7-x86_64.yaml failed: seqID '1007010' duplicated"))
      << Logged();
}

TEST_F(RegisterTest, SequenceNumbers) {
  platform::LoadEmbededFiles("");
  struct Case {
    std::string id, major, arch;
    int64_t want;
  };
  // A number is put together from a prefix for the OS, the major version padded to two digits and
  // three digits for the architecture: centos 7 on x86_64 gives 10, 07, 010, hence 1007010. The
  // names amd64 and aarch64 count as x86_64 and arm64, kylin's V10 as 10, and an empty version
  // adds nothing: 25, 030.
  const Case cases[] = {
      {"centos", "7", "x86_64", 1007010}, {"newos", "15", "arm64", 2515020},
      {"kylin", "V10", "amd64", 1210010}, {"newos", "2", "aarch64", 2502020},
      {"newos", "", "ppc64le", 25030},
  };
  OSRegistrar r;
  for (const auto& c : cases) {
    platform::OSProfile p;
    p.OSID = c.id;
    p.MajorVersion = c.major;
    p.Arch = c.arch;
    EXPECT_EQ(r.AllocateSeqID(p), c.want) << c.id << c.major;
  }
  // Here the V stays, the joined text 21V7010 is no number, and the error names that text as a
  // whole.
  platform::OSProfile v7;
  v7.OSID = "neokylin";
  v7.MajorVersion = "V7";
  v7.Arch = "x86_64";
  EXPECT_EQ(ErrorOf([&] { r.AllocateSeqID(v7); }),
            "strconv.Atoi: parsing \"21V7010\": invalid syntax");
}

// The interrupt comes at the third question, after two good answers. Even the profile directory
// must be absent afterwards, so it may not be created before the dialogue is through.
TEST_F(RegisterTest, InterruptedDialogueWritesNothing) {
  auto script = std::make_shared<ScriptedPrompter>();
  script->Choice("os").NotEmpty("myos").Interrupt("text");
  ScopedPrompter scoped(script);
  EXPECT_NE(ErrorOf([&] { Run({"register"}); }), "");
  EXPECT_FALSE(file::IsExist(ProfileDir()));
}

}  // namespace
}  // namespace zuvak::registrar
