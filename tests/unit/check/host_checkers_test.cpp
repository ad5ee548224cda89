// The checkers of host facts, host settings and packages on canned outputs: one table per checker
// with the level, text and fix of every finding.
#include <gtest/gtest.h>

#include <tuple>

#include "check/oschecker/checkers.h"
#include "check_testing.h"
#include "remote/task/user_tasks.h"

namespace zuvak::oschecker {
namespace {

using consts::kMsgLevelAbnormal;
using consts::kMsgLevelExecuteError;
using consts::kMsgLevelOK;
using consts::kMsgLevelWarning;
using testing::All;
using testing::Distro;
using testing::Fails;
using testing::Finding;
using testing::Findings;
using zuvak::clusterinfo::testing::Out;
using zuvak::testing::FakeExecutor;

// One table row: setup teaches the fake executor its canned answers, want is the full list of
// expected findings in order, and what only names the row in a failure message.
struct Case {
  std::string what;
  std::function<void(FakeExecutor&)> setup;
  Findings want;
};

// The tests pass rows to Table, or call Run directly where a finding is too long or too dependent
// on a package list to compare whole.
class HostCheckersTest : public testing::CheckTest {
 protected:
  // Each row gets a host of its own, so the canned answers of one row are not set up for the next.
  // The whole list is compared, so an extra, missing or reordered finding fails the row.
  void Table(const std::string& checker, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto inst = Host(c.setup);
      const auto r = Run(checker, inst);
      EXPECT_EQ(r.Item, checker);
      EXPECT_EQ(All(r), c.want) << checker << ": " << c.what;
    }
  }
};

// The usual finding of a check that passes. Some checkers pass with an empty text or with no
// finding at all, and the tables spell that difference out.
const Finding kNormal{kMsgLevelOK, "Normal", ""};

TEST_F(HostCheckersTest, Facts) {
  const auto debian = [](FakeExecutor& e) { Distro(e, "debian", "12"); };
  Table("Check_OS_Version", {{"debian", debian, {kNormal}},
                             {"no release",
                              [](FakeExecutor& e) { e.On("os-release", Fails()); },
                              {{kMsgLevelExecuteError, "exit status 1", ""}}}});
  // The exit status of the failed command is carried into the text, here 127 rather than the 1 of
  // the other failures.
  Table("Check_Kernel_Version",
        {{"any", [](FakeExecutor& e) { e.On("uname -r", Out("6.1.0")); }, {kNormal}},
         {"fails",
          [](FakeExecutor& e) { e.On("uname -r", Fails(127)); },
          {{kMsgLevelExecuteError, "exit status 127", ""}}}});
  Table("Check_Unicode",
        {{"LANG", [](FakeExecutor& e) { e.On("locale", Out("LANG=en_US.UTF-8")); }, {kNormal}},
         {"no LANG line",
          [](FakeExecutor& e) { e.On("locale", Fails(1)); },
          {{kMsgLevelExecuteError, "exit status 1", ""}}}});
  // The text is the offset that was read, not "Normal". Check_Time_Consistency below likewise
  // reports the clock reading itself.
  Table("Check_TimeZone", {{"offset",
                            [](FakeExecutor& e) { e.On("date -R", Out("+0800")); },
                            {{kMsgLevelOK, "+0800", ""}}}});
  Table("Check_Time_Consistency", {{"clock",
                                    [](FakeExecutor& e) { e.On("date +%s", Out("1765000000")); },
                                    {{kMsgLevelOK, "1765000000", ""}}}});
  // The message lists what is missing from the flags line: "fpu vme sse2" has no rdtscp and is
  // abnormal, "fpu rdtscp sse2" passes.
  Table("Check_CPU_Instruction_Set",
        {{"x86 without rdtscp",
          [](FakeExecutor& e) {
            Distro(e, "centos", "7", "x86_64", "rpm");
            e.On("grep -E '^flags.*' /proc/cpuinfo", Out("fpu vme sse2"));
          },
          {{kMsgLevelAbnormal, "[ZUVAK-50801] not found cpu instruction set: [rdtscp]", ""}}},
         {"x86 with it",
          [](FakeExecutor& e) {
            Distro(e, "centos", "7", "x86_64", "rpm");
            e.On("grep -E '^flags.*' /proc/cpuinfo", Out("fpu rdtscp sse2"));
          },
          {kNormal}},
         {"aarch64 runs nothing",
          [](FakeExecutor& e) {
            Distro(e, "centos", "7", "aarch64", "rpm");
            // The flags command is made to fail, so a normal result shows that on aarch64 the
            // verdict does not depend on it.
            e.On("grep -E '^flags", Fails());
          },
          {kNormal}}});
  // The verdict comes from the wording of the probe's output: "is available" gives an OK finding
  // with no text, "is already in use" an abnormal one that names the port and its role.
  Table(
      "Check_Port",
      {{"free",
        [](FakeExecutor& e) { e.On("isPortAvailable", Out("Port 27000 is available (ss).")); },
        {{kMsgLevelOK, "", ""}}},
       {"in use",
        [](FakeExecutor& e) { e.On("isPortAvailable", Out("Port 27000 is already in use (ss).")); },
        {{kMsgLevelAbnormal, "[ZUVAK-4013] port 27000 (db listen port) already in use", ""}}}});
}

TEST_F(HostCheckersTest, Memory) {
  const auto meminfo = [](std::string text) {
    // The text is captured by value because the returned setup is called after this helper has
    // ended.
    return [text](FakeExecutor& e) { e.On("/proc/meminfo", Out(text)); };
  };
  // Sizes are in kB, so the 2 GB limit is 2097152, and a value equal to it raises nothing. In the
  // first row swap 2097152 exceeds total 1048576 and the total is below the limit, which makes two
  // warnings; the low available memory gets none of its own there, only when the total is large
  // enough. A line without its unit, or with a value that is not a number, ends in a single
  // execute error.
  Table(
      "Check_Swap_Memory_Configure",
      {{"1 GiB memory, 2 GiB swap",
        meminfo("MemTotal: 1048576 kB\nMemAvailable: 524288 kB\nSwapTotal: 2097152 kB"),
        {{kMsgLevelWarning, "swap memory (2097152 KB) is lager than total memory (1048576 KB)", ""},
         {kMsgLevelWarning, "total memory (1048576 KB) is less than 2 GB",
          "# please expand the memory capacity"}}},
       {"exactly 2 GiB is enough",
        meminfo("MemTotal: 2097152 kB\nMemAvailable: 2097152 kB\nSwapTotal: 0 kB"),
        {}},
       {"little available",
        meminfo("MemTotal: 8388608 kB\nMemAvailable: 1048576 kB\nSwapTotal: 0 kB"),
        {{kMsgLevelWarning, "available memory (1048576 KB) is less than 2 GB",
          "# please stop some unnecessary programs to free up more available memory"}}},
       {"odd line",
        meminfo("MemTotal: 8388608"),
        {{kMsgLevelExecuteError, "unrecognized memory data: MemTotal: 8388608", ""}}},
       {"not a number",
        meminfo("MemTotal: x kB"),
        {{kMsgLevelExecuteError, "atoi parse x: strconv.Atoi: parsing \"x\": invalid syntax",
          ""}}}});
}

TEST_F(HostCheckersTest, Settings) {
  // The probe is replaced so that the firewall rows reach their commands even when the tests
  // themselves run in a container.
  inDockerProbe = [] { return false; };
  const std::string firewalld_fix = "systemctl disable firewalld\nsystemctl stop firewalld";
  // The distribution picks the tool: ufw on ubuntu and debian, firewalld on centos, SuSEfirewall2
  // on sles 12. The fix command of an abnormal finding names the same tool.
  Table(
      "Check_Firewall_Status",
      {{"ubuntu without ufw",
        [](FakeExecutor& e) {
          Distro(e, "ubuntu", "22.04", "x86_64", "apt", "debian");
          // A missing ufw is an execute error that asks for its installation; it is not taken as a
          // disabled firewall.
          e.On("command -v ufw", Fails());
        },
        {{kMsgLevelExecuteError, "[ZUVAK-50805] not found 'ufw', please install it first", ""}}},
       {"debian, ufw active",
        [](FakeExecutor& e) {
          Distro(e, "debian", "12");
          // Two answers are needed: the lookup has to find ufw before its status output decides
          // the result.
          e.On("command -v ufw", Out("/usr/sbin/ufw"));
          e.On("sudo ufw status", Out("Status: active"));
        },
        {{kMsgLevelAbnormal, "firewall status='enabled', expect 'disabled'.", "sudo ufw disable"}}},
       {"debian, ufw inactive",
        [](FakeExecutor& e) {
          Distro(e, "debian", "12");
          e.On("command -v ufw", Out("/usr/sbin/ufw"));
          e.On("sudo ufw status", Out("Status: inactive"));
        },
        {kNormal}},
       {"centos, firewalld running",
        [](FakeExecutor& e) {
          Distro(e, "centos", "7", "x86_64", "rpm");
          e.On("systemctl status firewalld", Out("Active: active (running) since Mon"));
        },
        {{kMsgLevelAbnormal, "firewall status='enabled', expect 'disabled'.", firewalld_fix}}},
       {"centos without firewalld",
        [](FakeExecutor& e) {
          Distro(e, "centos", "7", "x86_64", "rpm");
          // A failing status command is reported as an execute error, so "not running" is not
          // inferred from the exit status.
          e.On("systemctl status firewalld", Fails(1));
        },
        {{kMsgLevelExecuteError, "exit status 1", ""}}},
       {"sles 12",
        [](FakeExecutor& e) {
          Distro(e, "sles", "12", "x86_64", "zypper");
          // "active (exited)" counts as enabled, just like "active (running)" on centos.
          e.On("SuSEfirewall2", Out("Active: active (exited)"));
        },
        {{kMsgLevelAbnormal, "firewall status='enabled', expect 'disabled'.",
          "systemctl disable SuSEfirewall2\nsystemctl stop SuSEfirewall2"}}}});
  // From here on the probe reports a container, and the hugepage and SELinux cases below run with
  // that answer too.
  inDockerProbe = [] { return true; };
  // Commands without a canned answer fail, so the normal result shows that the firewall check
  // needs none of them here.
  Table("Check_Firewall_Status",
        {{"zuvak in a container", [](FakeExecutor& e) { e.Otherwise(Fails()); }, {kNormal}}});

  const auto thp = [](std::string text) {
    return [text](FakeExecutor& e) { e.On("transparent_hugepage", Out(text)); };
  };
  // The bracketed word is the setting in force. Both madvise and never pass, although the message
  // for always asks for never. Without brackets no setting can be told, and the raw line goes into
  // the error.
  Table("Check_THP_Status",
        {{"madvise", thp("always [madvise] never"), {kNormal}},
         {"never", thp("always madvise [never]"), {kNormal}},
         {"no brackets",
          thp("always madvise never"),
          {{kMsgLevelExecuteError,
            "invalid enabled value of transparent_hugepage: always madvise never", ""}}}});
  // The fix for "always" is a long script, so it is checked piecewise: how it starts, the
  // daemon-reload after its here-document, and how it ends.
  const auto always = Run("Check_THP_Status", Host(thp("[always] madvise never")));
  ASSERT_EQ(always.Messages.size(), 1u);
  EXPECT_EQ(always.Messages[0].MsgLevel, kMsgLevelAbnormal);
  EXPECT_EQ(always.Messages[0].Msg, "transparent_hugepage status is 'always', expect 'never'");
  const std::string& fix = always.Messages[0].FixCmd;
  EXPECT_TRUE(
      fix.starts_with("\n[ -f /sys/kernel/mm/redhat_transparent_hugepage/enabled ] && "
                      "echo 'never' | sudo tee "
                      "/sys/kernel/mm/redhat_transparent_hugepage/enabled >/dev/null\n"))
      << fix;
  EXPECT_NE(fix.find("\nEOF\n\nsudo systemctl daemon-reload\n"), std::string::npos);
  EXPECT_TRUE(fix.ends_with("permanently!\"\n"));

  // Both abnormal SELinux findings end in this command, so it is kept in one place.
  const std::string sed =
      "sudo sed -i 's/SELINUX=enforcing/SELINUX=disabled/g' /etc/selinux/config";
  // Two places are looked at: the current mode and the config file used at boot. Enforcing now
  // needs setenforce and the edit of the file; permissive with an enforcing file needs only the
  // edit. Where neither gives an answer the check passes with an empty text, while a failing read
  // of the file is an execute error.
  Table("Check_Selinux",
        {{"enforcing now",
          [](FakeExecutor& e) { e.On("getenforce", Out("Enforcing")); },
          {{kMsgLevelAbnormal, "selinux mode is Enforcing", "setenforce 0; " + sed}}},
         {"permissive, enforcing at boot",
          [](FakeExecutor& e) {
            e.On("getenforce", Out("Permissive"));
            e.On("/etc/selinux/config", Out("SELINUX=enforcing"));
          },
          {{kMsgLevelAbnormal, "selinux mode in /etc/selinux/config is 'enforcing'", sed}}},
         {"no selinux", [](FakeExecutor&) {}, {{kMsgLevelOK, "", ""}}},
         {"config without SELINUX line",
          [](FakeExecutor& e) { e.On("/etc/selinux/config", Fails(1)); },
          {{kMsgLevelExecuteError, "exit status 1", ""}}}});
}

TEST_F(HostCheckersTest, UserLimits) {
  const auto limits = [](std::string text, bool container) {
    return [text, container](FakeExecutor& e) {
      // The four lines of output follow the order of the options: open files, processes, memory
      // and stack.
      e.On("ulimit -n -u -m -s", Out(text));
      // The answer to this command tells the checker whether the host is a container, which
      // changes how the process limit is judged.
      e.On("/proc/1/cgroup", Out(container ? "in-container" : ""));
    };
  };
  // The expected text is built with the task module's own helper, so a change to the limit lines
  // there does not break this test.
  const std::string fix =
      "sudo echo '" + task::GetUlimitsFormLines("vyx", false) + "' >> /etc/security/limits.conf";
  const Finding short_of{kMsgLevelAbnormal, "ulimit configuration is insufficient", fix};
  // 1000000 open files are enough and 65535 are not. 4096 processes fall short on a plain host but
  // pass in a container. Each shortfall gives the same single finding, whose fix command writes
  // the whole set of limits. Output of three lines instead of four is an error that quotes it with
  // its line breaks escaped.
  Table("Check_User_Ulimit",
        {{"enough", limits("1000000\nunlimited\nunlimited\nunlimited", false), {}},
         {"65535 open files", limits("65535\nunlimited\nunlimited\nunlimited", false), {short_of}},
         {"4096 processes", limits("1000000\n4096\nunlimited\nunlimited", false), {short_of}},
         {"stack 8192", limits("unlimited\nunlimited\nunlimited\n8192", false), {short_of}},
         {"processes in a container", limits("1000000\n4096\nunlimited\nunlimited", true), {}},
         {"three lines",
          limits("1000000\n4096\nunlimited", false),
          {{kMsgLevelExecuteError, "unexpected output of ulimit: \"1000000\\n4096\\nunlimited\"",
            ""}}}});
  // Without a database-user identity nothing runs.
  auto inst = Host([](FakeExecutor& e) { e.Otherwise(Fails()); });
  // The executor is handed to the sudo slot before the database-user slot is cleared; the other
  // way round it would be lost. Since unmatched commands fail, the normal result shows that no
  // ulimit command counted.
  inst->ExecMixin->SudoExec = inst->ExecMixin->DBUserExec;
  inst->ExecMixin->DBUserExec = nullptr;
  EXPECT_EQ(All(Run("Check_User_Ulimit", inst)), Findings{kNormal});
}

TEST_F(HostCheckersTest, Packages) {
  // Softwares (A15) on an Ubuntu without a profile of its own, with apt: libaio is asked for as
  // libaio1.
  const auto apt_host = [](FakeExecutor& e) {
    Distro(e, "ubuntu", "24.04", "x86_64", "apt", "debian");
  };
  auto ubuntu = Host([&](FakeExecutor& e) {
    apt_host(e);
    // Every command without an answer of its own prints nothing, which reads as "package not
    // installed". That is how numactl becomes a finding while libaio1 does not.
    e.Otherwise(Out(""));
    e.On("grep ^libaio1", Out("libaio1/jammy,now 0.3.112-13build1"));
  });
  const auto a15 = Run("Check_Dependent_Package", ubuntu);
  bool numactl_missing = false;
  // The number of findings depends on the package list, so only the two packages of interest are
  // looked at and the rest may change freely.
  for (const auto& m : a15.Messages) {
    EXPECT_NE(m.Msg, "not found package: libaio1");
    numactl_missing = numactl_missing ||
                      (m.Msg == "not found package: numactl" && m.MsgLevel == kMsgLevelAbnormal &&
                       m.FixCmd == "sudo apt install -y numactl");
  }
  EXPECT_TRUE(numactl_missing) << a15.getMessage(1);

  auto centos = Host([](FakeExecutor& e) {
    Distro(e, "centos", "7", "x86_64", "rpm");
    e.Otherwise(Out(""));
    // 2.7.0 is just below the required 2.7.1. A package that is present but too old is a warning,
    // whereas the missing numactl above is abnormal.
    e.On("grep patch", Out("patch 2.7.0"));
  });
  bool patch_old = false;
  for (const auto& m : Run("Check_Dependent_Package", centos).Messages) {
    patch_old = patch_old || (m.MsgLevel == kMsgLevelWarning &&
                              m.Msg == "package 'patch' version=2.7.0, expect 2.7.1 or newer" &&
                              m.FixCmd == "sudo yum install -y patch");
  }
  EXPECT_TRUE(patch_old);

  // Tools (the precheck).
  const auto tools = [&](std::function<void(FakeExecutor&)> setup) {
    // The last argument switches the checker to its precheck, where it looks for tools instead of
    // packages.
    return All(Run("Check_Dependent_Package", Host(setup), true));
  };
  EXPECT_EQ(tools([](FakeExecutor& e) {
              Distro(e, "centos", "7", "x86_64", "rpm");
              e.On("python3.6", Out("/usr/bin/python3.6"));
              e.On("command -v lsblk", Out("1"));
              // The answer "1" stands for a tool that was not found. ufw is missing here as well
              // but gives no finding on centos; the debian case below does report it.
              e.On("command -v ufw", Out("1"));
            }),
            (Findings{{kMsgLevelAbnormal, "not found tool: lsblk", "sudo yum install -y lsblk"}}));
  EXPECT_EQ(tools([](FakeExecutor& e) {
              Distro(e, "centos", "7", "x86_64", "rpm");
              e.On("python3.6", Out("/usr/bin/python3.6"));
              // The trailing space keeps the pattern from matching other tools whose names begin
              // with "ip". The fix installs iproute2, the package that holds the tool, not one
              // called ip.
              e.On("command -v ip ", Out("1"));
            }),
            (Findings{{kMsgLevelAbnormal, "not found tool: ip", "sudo yum install -y iproute2"}}));
  // No answer is set for python, so neither version is found. That is only a warning, and the
  // package name is the one zypper uses.
  EXPECT_EQ(tools([](FakeExecutor& e) { Distro(e, "sles", "15", "x86_64", "zypper"); }),
            (Findings{{kMsgLevelWarning, "not found python3.6 or python3.7",
                       "sudo zypper install python36-base"}}));
  EXPECT_EQ(tools([](FakeExecutor& e) {
              Distro(e, "debian", "12");
              e.On("python3.6", Out("/usr/bin/python3.6"));
              e.On("command -v ufw", Out("1"));
            }),
            (Findings{{kMsgLevelAbnormal, "not found tool: ufw", "sudo apt install -y ufw"}}));
}

// Each parser returns the version together with a flag that says whether the package was found at
// all.
TEST(PackageParsers, ReadTheirManagersOutput) {
  // The name has to match whole: patchutils comes first and begins with "patch", yet its 0.3.3
  // must not be taken.
  EXPECT_EQ(parseRpmOutput("patch", {"patchutils 0.3.3", "patch 2.7.6"}),
            std::make_pair(std::string("2.7.6"), true));
  // The architecture after the name and the release after the dash are cut off: "0.3.109-13.el7"
  // becomes 0.3.109.
  EXPECT_EQ(parseYumOutput("libaio", {"libaio.x86_64 0.3.109-13.el7"}),
            std::make_pair(std::string("0.3.109"), true));
  EXPECT_EQ(parseDpkgOutput("libaio1", {"libaio1:amd64 0.3.112-5"}),
            std::make_pair(std::string("0.3.112"), true));
  // The epoch "2:" and the revision "-1" go, but "+dfsg" is part of the upstream version and
  // stays.
  EXPECT_EQ(parseDpkgOutput("bison", {"bison 2:3.8.2+dfsg-1"}),
            std::make_pair(std::string("3.8.2+dfsg"), true));
  EXPECT_EQ(parseAptOutput("libaio1", {"libaio1/focal,now 0.3.112-5"}),
            std::make_pair(std::string("0.3.112"), true));
  // Asking for libaio must not be satisfied by libaio1, which is why the caller has to use the
  // distribution's own package name.
  EXPECT_FALSE(parseAptOutput("libaio", {"libaio1/focal,now 0.3.112-5"}).second);
  // For zypper the version comes from a "Version" line of the package's description instead of a
  // line that starts with its name.
  EXPECT_EQ(parseZypperOutput("flex", {"Version        : 2.6.4-3.5", "Installed      : Yes"}),
            std::make_pair(std::string("2.6.4"), true));
  EXPECT_FALSE(parseZypperOutput("flex", {}).second);
  // On SUSE the minor number becomes a service pack, 12.5 turning into 12_SP5; elsewhere the
  // version is kept as it is.
  EXPECT_EQ(platformString({"sles", "12.5", 64, true}), "sles_12_SP5_64bit");
  EXPECT_EQ(platformString({"centos", "7.9", 64, false}), "centos_7.9_64bit");
}

}  // namespace
}  // namespace zuvak::oschecker
