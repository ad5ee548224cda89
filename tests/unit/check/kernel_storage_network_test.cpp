// The kernel parameter, storage and network checkers on canned outputs.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "check/oschecker/checkers.h"
#include "check_testing.h"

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
using testing::Problems;
using zuvak::clusterinfo::testing::Out;
using zuvak::testing::FakeExecutor;

// Builds the expected fix command: delete the lines that mention the key, then append the new
// setting, so that no older line for it remains. The text is compared exactly, including the two
// spaces before ">>".
std::string ParamFix(const std::string& key, const std::string& value) {
  return "sed -i '/" + key + "/d' /etc/sysctl.conf;echo " + key + " = " + value +
         "  >> /etc/sysctl.conf";
}

// A host whose kernel parameters all meet the table, with `changes` applied ("" removes one).
void Kernel(FakeExecutor& e, const std::map<std::string, std::string>& changes) {
  // The baseline from which each case departs. Parameters with several numbers are separated by
  // tabs, as the kernel prints them. net.ipv4.tcp_tw_recycle is left out, so the baseline also
  // covers a parameter that does not exist.
  std::map<std::string, std::string> values = {
      {"net.ipv4.tcp_max_tw_buckets", "10000"},
      {"net.ipv4.tcp_tw_reuse", "1"},
      {"net.ipv4.tcp_keepalive_time", "30"},
      {"net.ipv4.tcp_keepalive_intvl", "30"},
      {"net.ipv4.tcp_keepalive_probes", "9"},
      {"net.ipv4.tcp_retries1", "5"},
      {"net.ipv4.tcp_retries2", "12"},
      {"net.ipv4.tcp_rmem", "8192\t250000\t16777216"},
      {"net.ipv4.tcp_wmem", "8192\t250000\t16777216"},
      {"net.ipv4.tcp_max_syn_backlog", "65535"},
      {"net.ipv4.tcp_syncookies", "1"},
      {"net.ipv4.tcp_fin_timeout", "60"},
      {"net.ipv4.tcp_sack", "1"},
      {"net.ipv4.tcp_timestamps", "1"},
      {"net.ipv4.tcp_syn_retries", "5"},
      {"net.ipv4.tcp_synack_retries", "5"},
      {"net.core.netdev_max_backlog", "65535"},
      {"net.core.somaxconn", "65535"},
      {"net.core.wmem_max", "1048576"},
      {"net.core.rmem_max", "1048576"},
      {"net.core.wmem_default", "262144"},
      {"net.core.rmem_default", "262144"},
      {"vm.min_free_kbytes", "50000"},
      {"vm.overcommit_memory", "0"},
      {"vm.extfrag_threshold", "500"},
      {"vm.overcommit_ratio", "50"},
      {"kernel.sem", "250\t6400000\t1000\t25600"},
      {"kernel.shmall", "18446744073709551615"},
      {"kernel.shmmax", "18446744073709551615"},
  };
  // Assignment replaces a baseline value or adds a new key, so a case lists only what differs.
  for (const auto& [k, v] : changes) values[k] = v;
  Distro(e, "debian", "12");
  // This broad pattern also covers the paths answered below, so the expected results depend on the
  // more specific answers taking precedence.
  e.On("/proc/sys/", Out("not found"));  // parameters this kernel lacks
  for (const auto& [k, v] : values) {
    // An empty value registers no answer, which leaves the "not found" above to speak for that
    // parameter.
    if (v.empty()) continue;
    // Dots become slashes: net.ipv4.tcp_sack is asked for as /proc/sys/net/ipv4/tcp_sack. The
    // closing " ]" stops a key from matching a longer one that begins the same way.
    e.On("[ -f /proc/sys/" + base::ReplaceAll(k, ".", "/") + " ]", Out(v));
  }
  // The required vm.min_free_kbytes is 5% of this figure: 1000000 gives the 50000 used in the
  // baseline.
  e.On("grep 'MemTotal'", Out("1000000"));
  // No core pattern in sysctl.conf and a plain "core" in /proc keep the core pattern check quiet
  // unless a case overrides one of them.
  e.On("grep kernel.core_pattern", Out(""));
  e.On("cat /proc/sys/kernel/core_pattern", Out("core"));
}

// The tests share no helpers through this class; each one defines lambdas that answer the commands
// of its own checkers.
class KernelStorageNetworkTest : public testing::CheckTest {};

TEST_F(KernelStorageNetworkTest, KernelParameters) {
  struct Case {
    std::string what;
    // Applied on top of the baseline in Kernel; an empty value removes the parameter.
    std::map<std::string, std::string> changes;
    Findings want;
  };
  // Some rules have two limits: shmall 2097151 is abnormal, 2097152 only a warning, and both
  // messages ask for 1073741824. wmem_max has a hard limit alone, so 1000 is abnormal at once.
  // tcp_retries2 passes with 11 and warns with 15. With overcommit mode 2 the ratio is compared as
  // well, so the baseline's 50 draws a second warning; with mode 0, or no mode, it is passed over.
  // The message for kernel.sem shows the tabs that were read but spaces in the expected value.
  const Case cases[] = {
      {"all met, tcp_tw_recycle absent", {}, {}},
      {"retries2 within 1%", {{"net.ipv4.tcp_retries2", "11"}}, {}},
      {"retries2 15",
       {{"net.ipv4.tcp_retries2", "15"}},
       {{kMsgLevelWarning, "net.ipv4.tcp_retries2=15, expect 12",
         ParamFix("net.ipv4.tcp_retries2", "12")}}},
      {"semaphores short",
       {{"kernel.sem", "250\t32000\t100\t128"}},
       {{kMsgLevelAbnormal, "kernel.sem=250\t32000\t100\t128, expect 250 6400000 1000 25600",
         ParamFix("kernel.sem", "250 6400000 1000 25600")}}},
      {"shmall below hard",
       {{"kernel.shmall", "2097151"}},
       {{kMsgLevelAbnormal, "kernel.shmall=2097151, expect 1073741824",
         ParamFix("kernel.shmall", "1073741824")}}},
      {"shmall between",
       {{"kernel.shmall", "2097152"}},
       {{kMsgLevelWarning, "kernel.shmall=2097152, expect 1073741824",
         ParamFix("kernel.shmall", "1073741824")}}},
      {"hard only",
       {{"net.core.wmem_max", "1000"}},
       {{kMsgLevelAbnormal, "net.core.wmem_max=1000, expect 1048576",
         ParamFix("net.core.wmem_max", "1048576")}}},
      {"5% of memory",
       {{"vm.min_free_kbytes", "40000"}},
       {{kMsgLevelWarning, "vm.min_free_kbytes=40000, expect 50000",
         ParamFix("vm.min_free_kbytes", "50000")}}},
      {"strict overcommit",
       {{"vm.overcommit_memory", "2"}},
       {{kMsgLevelWarning, "vm.overcommit_memory=2, expect 0",
         ParamFix("vm.overcommit_memory", "0")},
        {kMsgLevelWarning, "vm.overcommit_ratio=50, expect 90",
         ParamFix("vm.overcommit_ratio", "90")}}},
      {"a parameter the kernel lacks", {{"net.core.somaxconn", ""}}, {}},
      {"overcommit mode absent: its ratio is passed over", {{"vm.overcommit_memory", ""}}, {}},
  };
  for (const auto& c : cases) {
    const auto r =
        Run("Check_SysCtl_Parameter", Host([&](FakeExecutor& e) { Kernel(e, c.changes); }));
    EXPECT_EQ(Problems(r), c.want) << c.what;
  }
  // The whole item fails on a value a numeric rule cannot read.
  auto bad = Run("Check_SysCtl_Parameter", Host([](FakeExecutor& e) {
                   Kernel(e, {{"net.core.somaxconn", "lots"}});
                 }));
  EXPECT_EQ(All(bad), (Findings{{kMsgLevelExecuteError,
                                 "strconv.ParseUint: parsing \"lots\": invalid syntax", ""}}));
  // SUSE 15.1 leaves vm.extfrag_threshold alone; 15.2 compares it.
  for (const auto& [patch, findings] :
       std::vector<std::pair<std::string, size_t>>{{"1", 0}, {"2", 1}}) {
    auto r = Run("Check_SysCtl_Parameter", Host([&](FakeExecutor& e) {
                   Kernel(e, {{"vm.extfrag_threshold", "1000"}});
                   // Distro comes after Kernel because Kernel has already set up debian, and the
                   // SUSE identity has to replace it.
                   Distro(e, "sles", "15." + patch, "x86_64", "zypper");
                   // The patch level is given here as well as in the version above, and the two
                   // have to agree.
                   e.On("ls /etc/", Out("SuSE-release\nVERSION = 15\nPATCHLEVEL = " + patch));
                 }));
    EXPECT_EQ(Problems(r).size(), findings) << patch;
  }
}

TEST_F(KernelStorageNetworkTest, CorePatternAndLogin) {
  const std::string core_fix =
      ParamFix("kernel.core_pattern", "/var/log/coredump/%e.%p.%u.%t.core");
  const std::string core_text =
      "[ZUVAK-50803] bad sysctl config 'kernel.core_pattern', because can not combine with "
      "'abrt-hook-ccpp'";
  struct Case {
    std::string what;
    // Runs after the baseline is in place, so its answers override those of Kernel.
    std::function<void(FakeExecutor&)> extra;
    Findings want;
  };
  // The logind settings are read from commented lines too: "#RemoveIPC" with no passes,
  // "#KillUserProcesses" with yes is abnormal. Two bad settings make one finding, which names both
  // and joins their edits before a single restart of logind. Without any RemoveIPC answer the
  // debian baseline passes but centos 7.2 does not, so a missing setting is judged by
  // distribution.
  const Case cases[] = {
      {"abrt in /proc",
       [](FakeExecutor& e) {
         e.On("cat /proc/sys/kernel/core_pattern", Out("|/usr/libexec/abrt-hook-ccpp %s"));
       },
       {{kMsgLevelAbnormal, core_text, core_fix}}},
      {"abrt in sysctl.conf",
       [](FakeExecutor& e) {
         // The running kernel still shows the plain "core" here, so the entry in the file alone is
         // enough for the finding.
         e.On("grep kernel.core_pattern",
              Out("kernel.core_pattern = |/usr/libexec/abrt-hook-ccpp"));
       },
       {{kMsgLevelAbnormal, core_text, core_fix}}},
      {"only commented settings, RemoveIPC=no",
       [](FakeExecutor& e) { e.On("grep '^#RemoveIPC'", Out("no")); },
       {}},
      {"KillUserProcesses=yes commented out",
       [](FakeExecutor& e) { e.On("grep '^#KillUserProcesses'", Out("yes")); },
       {{kMsgLevelAbnormal, "[ZUVAK-50804] invalid param value in logind.conf: [KillUserProcesses]",
         "\nsed -i '/KillUserProcesses/d' /etc/systemd/logind.conf\necho KillUserProcesses=no  >> "
         "/etc/systemd/logind.conf\n\nsystemctl restart systemd-logind"}}},
      {"both bad",
       [](FakeExecutor& e) {
         e.On("grep '^RemoveIPC'", Out("yes"));
         e.On("grep '^KillUserProcesses'", Out("yes"));
       },
       {{kMsgLevelAbnormal,
         "[ZUVAK-50804] invalid param value in logind.conf: [RemoveIPC KillUserProcesses]",
         "\nsed -i '/RemoveIPC/d' /etc/systemd/logind.conf\necho RemoveIPC=no  >> "
         "/etc/systemd/logind.conf\n\n\nsed -i '/KillUserProcesses/d' "
         "/etc/systemd/logind.conf\necho KillUserProcesses=no  >> "
         "/etc/systemd/logind.conf\n\nsystemctl restart systemd-logind"}}},
      {"centos 7.2 without RemoveIPC",
       [](FakeExecutor& e) { Distro(e, "centos", "7.2", "x86_64", "rpm"); },
       {{kMsgLevelAbnormal, "[ZUVAK-50804] invalid param value in logind.conf: [RemoveIPC]",
         "\nsed -i '/RemoveIPC/d' /etc/systemd/logind.conf\necho RemoveIPC=no  >> "
         "/etc/systemd/logind.conf\n\nsystemctl restart systemd-logind"}}},
  };
  for (const auto& c : cases) {
    const auto r = Run("Check_SysCtl_Parameter", Host([&](FakeExecutor& e) {
                         // The order matters: Kernel sets the same core_pattern answers and a
                         // distribution, and would undo the case's changes if it ran last.
                         Kernel(e, {});
                         c.extra(e);
                       }));
    EXPECT_EQ(Problems(r), c.want) << c.what;
    // A kernel parameter fix ends with applying the file.
    const auto fixes = r.getFixCmds(kMsgLevelAbnormal);
    // Cases without findings have to be skipped because back() on an empty list is undefined. In
    // the others "sysctl -p" must be last, after the edits to sysctl.conf that it loads, and it is
    // there even when only logind settings are at fault.
    if (!c.want.empty()) {
      EXPECT_EQ(fixes.back(), "sysctl -p") << c.what;
    }
  }
}

TEST_F(KernelStorageNetworkTest, MountsAndDisks) {
  // The third line does not have the form of a mount and is skipped, which leaves three entries
  // out of four lines. Device and directory may contain spaces, so the line cannot simply be split
  // at each blank.
  const auto m = parseMountResults(
      "/dev/sdb1 on /data type xfs (rw,relatime,attr2,inode64,noquota)\nproc on /proc type proc "
      "(rw)\nnot a mount line\nmy disk on /mnt/my dir type ext4 (rw)");
  ASSERT_EQ(m.Entries.size(), 3u);
  const auto& sdb = m.Entries.at("/dev/sdb1");
  EXPECT_EQ(sdb.Dir, "/data");
  EXPECT_EQ(sdb.Type, "xfs");
  // Options are kept as a set, so their order in the mount line does not matter.
  EXPECT_EQ(sdb.Options, (std::set<std::string>{"rw", "relatime", "attr2", "inode64", "noquota"}));
  EXPECT_EQ(m.Entries.at("my disk").Dir, "/mnt/my dir");

  const Finding normal{kMsgLevelOK, "Normal", ""};
  const auto mount = [](std::string text) {
    return [text](FakeExecutor& e) { e.On("mount", Out(text)); };
  };
  // A host with no xfs data mount, only proc, passes as normal.
  EXPECT_EQ(All(Run("Check_Disk_Configure", Host(mount("proc on /proc type proc (rw)")))),
            Findings{normal});
  // When the mount has the option, the text of the OK finding is the option's name instead of
  // "Normal".
  EXPECT_EQ(
      All(Run("Check_Disk_Configure", Host(mount("/dev/sdb1 on /data type xfs (rw,inode64)")))),
      (Findings{{kMsgLevelOK, "inode64", ""}}));
  // Both mounts lack inode64, yet only one finding is expected.
  const auto two =
      All(Run("Check_Disk_Configure",
              Host(mount("/dev/sdb1 on /a type xfs (rw)\n/dev/sdc1 on /b type xfs (rw)"))));
  ASSERT_EQ(two.size(), 1u);  // the first one found stops the walk
  EXPECT_EQ(std::get<0>(two[0]), kMsgLevelAbnormal);
  // Only the end of the message is compared, which leaves open which of the two devices is named.
  EXPECT_TRUE(std::get<1>(two[0]).ends_with("is missing the recommended mount option 'inode64'."));

  // Shared storage on the primary: sg_persist missing, or one call failing.
  const auto with_dss = [&](std::function<void(FakeExecutor&)> setup) {
    // The host is built first and the shared-storage options are set in cfg_ afterwards; the
    // checker still sees them because it reads the configuration when it runs.
    auto inst = Host(setup);
    cfg_->Global->DSSOption = std::make_shared<config::DSSOption>();
    cfg_->Global->DSSOption->DataVGPath = "/dev/sdd";
    cfg_->Global->DSSOption->CMShareVGPath = "/dev/sde";
    cfg_->Global->DSSOption->CMVotingVGPath = "/dev/sdf";
    return All(Run("Check_Disk_Configure", inst));
  };
  // Without sg_persist the shared disks are skipped with a warning, which follows the result of
  // the mount check.
  EXPECT_EQ(
      with_dss([](FakeExecutor& e) {
        Distro(e, "debian", "12");
        e.On("command -v sg_persist", Out("1"));
      }),
      (Findings{normal,
                {kMsgLevelWarning, "not found sg_persist command, skip check dss data disk", ""}}));
  // The data disk is already registered, but the call for the second disk fails. Only the failure
  // is reported, so one failing call outweighs what the earlier one found.
  EXPECT_EQ(with_dss([](FakeExecutor& e) {
              Distro(e, "debian", "12");
              e.On("sg_persist -s '/dev/sdd'", Out("Exclusive Access, registrants only"));
              e.On("sg_persist -s '/dev/sde'", Fails(2));
            }),
            (Findings{normal, {kMsgLevelAbnormal, "exit status 2", ""}}));
  // Same registration, but now no call fails, so the data disk is reported as registered.
  EXPECT_EQ(
      with_dss([](FakeExecutor& e) {
        Distro(e, "debian", "12");
        e.On("sg_persist -s '/dev/sdd'", Out("Exclusive Access, registrants only"));
      }),
      (Findings{normal, {kMsgLevelAbnormal, "dss data disk /dev/sdd have been registered", ""}}));
  // With no answers set this checker returns an empty list, not even a normal finding.
  EXPECT_EQ(All(Run("Check_FileSystem_Configure", Host([](FakeExecutor&) {}))), Findings{});
}

TEST_F(KernelStorageNetworkTest, BlockQueues) {
  // The disk names that the block device checkers walk over; the answers below are matched to them
  // by name.
  const auto disks = [](FakeExecutor& e) { e.On("lsblk -dn", Out("sda\nsdb\nsdc\nsdd")); };
  EXPECT_EQ(All(Run("Check_BlockDev_Configure", Host([&](FakeExecutor& e) {
                      disks(e);
                      // The general answer covers all four disks and the next one overrides it for
                      // sdb, so that sdb is the only disk reported.
                      e.On("blockdev --getra", Out("16384"));
                      e.On("blockdev --getra '/dev/sdb'", Out("8192"));
                    }))),
            (Findings{{kMsgLevelWarning, "device(/dev/sdb) readahead value=8192, expect 16384.",
                       "sudo blockdev --setra 16384 '/dev/sdb'"}}));
  EXPECT_EQ(
      All(Run("Check_BlockDev_Configure", Host([&](FakeExecutor& e) {
                disks(e);
                // All four disks give the unreadable value, but the result is one error and not
                // four.
                e.On("blockdev --getra", Out("many"));
              }))),
      (Findings{{kMsgLevelExecuteError, "strconv.Atoi: parsing \"many\": invalid syntax", ""}}));
  // Without root rights the checker stops with a single warning, and it is not treated as a
  // failure.
  EXPECT_EQ(All(Run("Check_BlockDev_Configure", Host([&](FakeExecutor& e) { e.SetSudo(false); }))),
            (Findings{{kMsgLevelWarning, "require root privilege, skip", ""}}));

  // 512 is the expected size, so sda and sdd are reported. The 520 of sdc and the malformed last
  // line raise nothing, and neither stops the disks around them from being judged.
  EXPECT_EQ(All(Run("Check_Logical_Block", Host([&](FakeExecutor& e) {
                      disks(e);
                      e.On("logical_block_size", Out("sda 4096\nsdb 512\nsdc 520\nsdd 1024\nbad"));
                    }))),
            (Findings{{kMsgLevelWarning, "device(sda) logical block size=4096, expect 512",
                       "echo 512 >> '/sys/block/sda/queue/logical_block_size'"},
                      {kMsgLevelWarning, "device(sdd) logical block size=1024, expect 512",
                       "echo 512 >> '/sys/block/sdd/queue/logical_block_size'"}}));
  // When the size command prints nothing there is one warning for the host, not one per disk.
  EXPECT_EQ(All(Run("Check_Logical_Block", Host(disks))),
            (Findings{{kMsgLevelWarning, "not find logical block file, please check it", ""}}));

  EXPECT_EQ(All(Run("Check_NR_Request", Host([&](FakeExecutor& e) {
                      disks(e);
                      // sdc and sdd are missing from this output and get no finding; only a value
                      // that was read and differs from 256 is reported.
                      e.On("nr_requests", Out("sda 256\nsdb 128"));
                    }))),
            (Findings{{kMsgLevelWarning, "device(sdb) 'IO Request'=128, expect 256",
                       "echo 256 >> '/sys/block/sdb/queue/nr_requests'"}}));
  EXPECT_EQ(All(Run("Check_NR_Request", Host(disks))),
            (Findings{{kMsgLevelWarning, "not found IO request file", ""}}));

  // The expected scheduler follows from what the disk offers: mq-deadline for sda, deadline for
  // sdc. sdb already uses deadline, and sdd, for which no scheduler is answered, gives no finding.
  EXPECT_EQ(All(Run("Check_IO_Configure", Host([&](FakeExecutor& e) {
                      disks(e);
                      Distro(e, "centos", "8", "x86_64", "rpm");
                      e.On("/sys/block/sda/queue/scheduler", Out("[none] mq-deadline kyber bfq"));
                      e.On("/sys/block/sdb/queue/scheduler", Out("noop [deadline] cfq"));
                      e.On("/sys/block/sdc/queue/scheduler", Out("[noop] deadline cfq"));
                    }))),
            (Findings{{kMsgLevelWarning, "device(sda) 'IO scheduler'='none', expect 'mq-deadline'",
                       "echo mq-deadline >> '/sys/block/sda/queue/scheduler'"},
                      {kMsgLevelWarning, "device(sdc) 'IO scheduler'='noop', expect 'deadline'",
                       "echo deadline >> '/sys/block/sdc/queue/scheduler'"}}));
  // On debian 12 the result stays normal although reading the scheduler fails.
  EXPECT_EQ(All(Run("Check_IO_Configure", Host([&](FakeExecutor& e) {
                      Distro(e, "debian", "12");
                      e.On("scheduler", Fails());
                    }))),
            (Findings{{kMsgLevelOK, "Normal", ""}}));
}

TEST_F(KernelStorageNetworkTest, AsyncIOLimit) {
  const auto aio = [](std::string v) {
    return [v](FakeExecutor& e) { e.On("aio-max-nr", Out(v)); };
  };
  // 65536 is accepted, although the fix for a value of 0 writes a far larger number.
  EXPECT_EQ(All(Run("Check_Asynchronous_IO_Request", Host(aio("65536")))),
            (Findings{{kMsgLevelOK, "Normal", ""}}));
  // Four primary and standby servers: 4 x 1048576 is below the floor.
  EXPECT_EQ(All(Run("Check_Asynchronous_IO_Request", Host(aio("0")))),
            (Findings{{kMsgLevelAbnormal, "/proc/sys/fs/aio-max-nr is empty",
                       "echo 104857600 >> /proc/sys/fs/aio-max-nr"}}));
  auto inst = Host(aio("0"));
  while (cfg_->DBServers.size() < 120) cfg_->DBServers.push_back(cfg_->DBServers.back());
  EXPECT_EQ(std::get<2>(All(Run("Check_Asynchronous_IO_Request", inst))[0]),
            "echo 125829120 >> /proc/sys/fs/aio-max-nr");
}

TEST_F(KernelStorageNetworkTest, NetworkCards) {
  // The address card eth0 without a configuration file, and no ethtool.
  const auto card = [](std::string mtu) {
    // The MTU is captured by value, because the setup outlives the call that made it.
    return [mtu](FakeExecutor& e) {
      Distro(e, "centos", "7", "x86_64", "rpm");
      e.On("ip -o addr", Out("eth0"));
      e.On("/sys/class/net/'eth0'/mtu", Out(mtu));
    };
  };
  const auto net = [&](std::function<void(FakeExecutor&)> setup) {
    return All(Run("Check_Network_Configure", Host(setup)));
  };
  // 1500 and 9000 both pass, while 1400 gets a warning that asks for 1500.
  EXPECT_EQ(net(card("1500")), (Findings{{kMsgLevelOK, "", ""}}));
  EXPECT_EQ(net(card("9000")), (Findings{{kMsgLevelOK, "", ""}}));
  EXPECT_EQ(net(card("1400")),
            (Findings{{kMsgLevelWarning, "network card(eth0): mtu=1400, expect 1500",
                       "ifconfig 'eth0' mtu '1500'"}}));
  const auto fast = [&](std::string info) {
    return [&, info](FakeExecutor& e) {
      // Starts from a card with a good MTU, so any further finding comes from the ethtool output
      // alone.
      card("1500")(e);
      e.On("command -v ethtool", Out("/usr/sbin/ethtool"));
      e.On("-g 'eth0'", Out(info));
    };
  };
  // The output is the speed followed by two ring sizes. At 25000Mb/s the first, 1024, is too small
  // and the second, 4096, passes, so a warning and an OK finding follow that of the MTU.
  EXPECT_EQ(net(fast("25000Mb/s\n1024\n4096")),
            (Findings{{kMsgLevelOK, "", ""},
                      {kMsgLevelWarning, "network card(eth0): rx=1024, expect 4096",
                       "ethtool -G 'eth0' rx '4096'"},
                      {kMsgLevelOK, "", ""}}));
  // At 1000Mb/s the small rings are not judged. An unknown speed, or output with a line missing,
  // is passed over in the same way without an error.
  EXPECT_EQ(net(fast("1000Mb/s\n256\n256")), (Findings{{kMsgLevelOK, "", ""}}));
  EXPECT_EQ(net(fast("Unknown!\n256\n256")), (Findings{{kMsgLevelOK, "", ""}}));
  EXPECT_EQ(net(fast("25000Mb/s\n1024")), (Findings{{kMsgLevelOK, "", ""}}));

  // A bond: its configuration names a mode and the kernel lists two members.
  const auto bond = [&](std::string opts, bool state_file) {
    return [&, opts, state_file](FakeExecutor& e) {
      Distro(e, "centos", "7", "x86_64", "rpm");
      e.On("ip -o addr", Out("bond0"));
      e.On("-iname", Out("/etc/sysconfig/network-scripts/ifcfg-bond0"));
      e.On("BONDING_OPTS", Out(opts));
      e.On("if [ -f '/proc/net/bonding/bond0' ]", Out(state_file ? "1" : "0"));
      // The member names carry a leading space in this output, and the bond has to be read
      // correctly all the same.
      e.On("Slave Interface", Out(" eth1\n eth2"));
      e.On("/mtu", Out("1500"));
    };
  };
  // A readable mode and an existing state file let the check go through; a bond with two members
  // gives three findings.
  EXPECT_EQ(net(bond("BONDING_OPTS=\"mode=4 miimon=100\"", true)).size(), 3u);
  // Without "mode=" the check ends in one error that quotes the options line, and no member is
  // reported. A missing state file, tested next, is an execute error too.
  EXPECT_EQ(net(bond("BONDING_OPTS=\"miimon=100\"", true)),
            (Findings{{kMsgLevelExecuteError,
                       "[ZUVAK-50603] failed to obtain network card bonding information, "
                       "BONDING_OPTS=\"miimon=100\"",
                       ""}}));
  EXPECT_EQ(std::get<0>(net(bond("BONDING_OPTS=\"mode=4\"", false))[0]), kMsgLevelExecuteError);
}

// Interface and disk names are the host's to choose; in root's fix script each stays one word.
TEST_F(KernelStorageNetworkTest, FixLinesQuoteHostNames) {
  // The name mixes a single quote, a command substitution and a semicolon, each of which would
  // break or extend an unquoted shell line.
  const std::string card = "e'$(reboot);x";
  const std::string disk = "sd`reboot`'a";
  const auto nic = [&](FakeExecutor& e) {
    Distro(e, "centos", "7", "x86_64", "rpm");
    e.On("ip -o addr", Out(card));
    // An MTU of 1400 and a ring of 1024 are both too small, so the card gives an ifconfig line and
    // an ethtool line.
    e.On("/mtu", Out("1400"));
    e.On("command -v ethtool", Out("/usr/sbin/ethtool"));
    e.On("-g ", Out("25000Mb/s\n1024\n4096"));
  };
  // Every value is off on purpose, so that each of the four disk checkers has to write a fix
  // command containing the name.
  const auto disks = [&](FakeExecutor& e) {
    Distro(e, "centos", "8", "x86_64", "rpm");
    e.On("lsblk -dn", Out(disk));
    e.On("blockdev --getra", Out("8192"));
    e.On("logical_block_size", Out(disk + " 4096"));
    e.On("nr_requests", Out(disk + " 128"));
    e.On("scheduler", Out("[none] mq-deadline"));
  };
  // The expected lines keep the name inside single quotes, where $( ) and backticks are plain
  // text. A quote within the name closes the string, adds an escaped quote and opens it again, so
  // e'x would become 'e'\''x'.
  struct Case {
    const char* checker;
    std::function<void(FakeExecutor&)> host;
    std::vector<std::string> fixes;
  } cases[] = {
      {"Check_Network_Configure",
       nic,
       {"ifconfig 'e'\\''$(reboot);x' mtu '1500'", "ethtool -G 'e'\\''$(reboot);x' rx '4096'"}},
      {"Check_BlockDev_Configure", disks, {"sudo blockdev --setra 16384 '/dev/sd`reboot`'\\''a'"}},
      {"Check_Logical_Block",
       disks,
       {"echo 512 >> '/sys/block/sd`reboot`'\\''a/queue/logical_block_size'"}},
      {"Check_NR_Request", disks, {"echo 256 >> '/sys/block/sd`reboot`'\\''a/queue/nr_requests'"}},
      {"Check_IO_Configure",
       disks,
       {"echo mq-deadline >> '/sys/block/sd`reboot`'\\''a/queue/scheduler'"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.checker);
    std::vector<std::string> fixes;
    for (const auto& f : All(Run(tc.checker, Host(tc.host)))) {
      // Findings without a command, such as the OK ones between the warnings, are left out, so
      // only the lines that would reach the script are compared.
      if (!std::get<2>(f).empty()) fixes.push_back(std::get<2>(f));
    }
    EXPECT_EQ(fixes, tc.fixes);
  }
}

}  // namespace
}  // namespace zuvak::oschecker
