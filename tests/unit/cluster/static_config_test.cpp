// The CM static configuration file: the writer's bytes against checked-in goldens and the layout
// rules, and the reader over the writer's files.
#include "cluster/static_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster_testing.h"
#include "core/binpack.h"
#include "support/error_text.h"
#include "support/test_paths.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::ErrorOf;

// A fixed time makes the generated bytes repeatable. It lands in the header at offset 12, so a
// changing clock would break the goldens.
constexpr int64_t kTime = 1700000000;

// Primary with one replication address, two standbys; the CM switch is added by the tests.
constexpr const char* kThree = R"(global:
  cluster_name: sc
  user: omm
  base_dir: /opt/vyx
  db_port: 26000
  ssh_option:
    user: root
    password: pw
  cm_option:
    cm_server_port: 16000
    db_service_vip: 10.0.0.100
db_servers:
  - host: 10.0.0.1
    role: primary
    ha_ips: [10.0.1.1]
    az_name: AZ1
    az_priority: 1
  - host: 10.0.0.2
    role: standby
    xlog_dir: /opt/vyx/xlog
    az_name: AZ1
    az_priority: 1
  - host: 10.0.0.3
    role: standby
    az_name: AZ2
    az_priority: 2
)";

// Two database hosts and a host with only a CM server.
constexpr const char* kCMOnlyHost = R"(global:
  cluster_name: sc
  user: omm
  base_dir: /opt/vyx
  enable_cm: true
  ssh_option:
    user: root
    password: pw
db_servers:
  - host: 10.0.0.1
    role: primary
  - host: 10.0.0.2
    role: standby
cm_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
  - host: 10.0.0.9
)";

// Reads four bytes as a signed number and converts them to unsigned before widening, so a checksum
// with its top bit set compares as a positive value: ff ff ff ff gives 4294967295, not -1.
int64_t U32At(const std::string& b, size_t off) {
  binpack::Reader r(std::string_view(b).substr(off, 4));
  return static_cast<uint32_t>(r.I32());
}

// Reads a fixed-width text field of n bytes. The zero padding is not part of the result, so
// callers compare with the plain text.
std::string TextAt(const std::string& b, size_t off, size_t n) {
  binpack::Reader r(std::string_view(b).substr(off, n));
  return r.Text(n);
}

// The range excludes `to`: a non-zero byte exactly at `to` still passes. If no such byte exists at
// all, the search returns npos, which is larger than any offset, so the test holds as well.
bool AllZero(const std::string& b, size_t from, size_t to) {
  return b.find_first_not_of('\0', from) >= to;
}

// The 16-byte rows that hold anything but zeros, as hex, and the size: a golden that reads in
// review and diffs by offset.
std::string SparseHex(const std::string& b) {
  // The size comes first because zero rows are left out: a file that grew or shrank by zeros alone
  // would otherwise look the same.
  std::string out = base::Sprintf("size %d\n", b.size());
  for (size_t off = 0; off < b.size(); off += 16) {
    // The last row may be shorter than 16 bytes.
    const size_t end = std::min(b.size(), off + 16);
    if (AllZero(b, off, end)) continue;
    out += base::Sprintf("%08x:", off);
    for (size_t i = off; i < end; ++i) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and could
      // print as more than two digits.
      out += base::Sprintf(" %02x", static_cast<unsigned char>(b[i]));
    }
    out += "\n";
  }
  return out;
}

// Gives each test a model built from YAML without saving, with fake executors in place of real
// hosts. A test changes the model's records or the scripts first and generates afterwards.
class StaticConfigTest : public testing::ClusterTest {
 protected:
  std::unique_ptr<ClusterInfo> Model(const std::string& yaml) {
    // Held by pointer, so a config keeps its address when the vector grows; the model shares the
    // config's server records.
    cfgs_.push_back(std::make_unique<config::Config>(config::testing::Load(yaml)));
    auto m = NewClusterInfo(ctx_, cfgs_.back().get(), {WithSaveConfig(false)});
    testing::BindFakeExecutors(*m, execs_, [](LogicNode& ln, zuvak::testing::FakeExecutor& e) {
      e.On("hostname", testing::Out("welcome\nnode-" + base::Split(ln.Host, ".").back()));
    });
    return m;
  }
  std::vector<std::unique_ptr<config::Config>> cfgs_;
  // Looked up by host address. Tests use it to add scripts after Model and to read back the
  // uploads and commands.
  std::map<std::string, std::shared_ptr<zuvak::testing::FakeExecutor>> execs_;
};

// Inserts the switch (a replace of length 0) before the first ssh_option line, which lies inside
// the global block. The text lists no cm_servers in either form; with the switch on, the tests
// still find three CM servers, on the database hosts.
std::string Three(bool cm) {
  std::string y = kThree;
  if (cm) y.replace(y.find("  ssh_option:"), 0, "  enable_cm: true\n");
  return y;
}

void ExpectGolden(const std::string& bytes, const std::string& name) {
  const std::string path = zuvak::testing::SourceDir() + "/tests/fixtures/static_config/" + name;
  const std::string hex = SparseHex(bytes);
  // In update mode the file is written before it is compared, so the check then passes by
  // construction. The temporary stream closes at the end of this statement, which puts the text on
  // disk before the read below.
  if (std::getenv("ZUVAK_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << hex;
  EXPECT_EQ(hex, file::ReadContent(path)) << name;
}

TEST_F(StaticConfigTest, GoldensAndLayout) {
  for (const bool cm : {false, true}) {
    SCOPED_TRACE(cm ? "cm" : "no cm");
    auto m = Model(Three(cm));
    const std::string b = m->GenerateStaticConfig(ctx_, 1, kTime);
    ExpectGolden(b, cm ? "three-cm.hex" : "three.hex");

    // An 8192-byte header, then 32768 bytes for each of the three nodes with a datanode.
    ASSERT_EQ(b.size(), 8192u + 3 * 32768u);
    // Header: checksum over bytes 4 to 27 only.
    EXPECT_EQ(U32At(b, 0), binpack::CRC32(std::string_view(b).substr(4, 24)));
    EXPECT_EQ(U32At(b, 4), 28);
    EXPECT_EQ(U32At(b, 8), 301);
    EXPECT_EQ(U32At(b, 12), kTime);
    // The number of node records, followed by the ID of the local node, which is the second
    // argument of GenerateStaticConfig.
    EXPECT_EQ(U32At(b, 20), 3);
    EXPECT_EQ(U32At(b, 24), 1);
    EXPECT_TRUE(AllZero(b, 28, 8192));
    // Record starts: 8192, 8192 + 32768 = 40960, and 40960 + 32768 = 73728.
    for (const size_t rec : {8192u, 40960u, 73728u}) {
      // Each checksum covers exactly its record's 25460 bytes after it.
      EXPECT_EQ(U32At(b, rec), binpack::CRC32(std::string_view(b).substr(rec + 4, 25460 - 4)));
      EXPECT_EQ(U32At(b, rec + 9756), 1);  // datanode count
      EXPECT_TRUE(AllZero(b, rec + 25452, rec + 32768));
      EXPECT_TRUE(AllZero(b, rec + 3656, rec + 9756));  // GTM, proxy, coordinator
    }
    const size_t r1 = 8192;
    // The fields follow each other without gaps: the host name at 8, the AZ name at 8 + 64 = 72,
    // the AZ priority at 72 + 64 = 136.
    EXPECT_EQ(TextAt(b, r1 + 8, 64), "node-1");
    EXPECT_EQ(TextAt(b, r1 + 72, 64), "AZ1");
    EXPECT_EQ(U32At(b, r1 + 136), 1);
    // Host then replication address, twice.
    for (const size_t list : {140u, 528u}) {
      // An address list is a 4-byte count and three slots of 128 bytes, 388 bytes in all, whatever
      // the count. So the second list starts at 140 + 388 = 528.
      EXPECT_EQ(U32At(b, r1 + list), 2);
      EXPECT_EQ(TextAt(b, r1 + list + 4, 128), "10.0.0.1");
      EXPECT_EQ(TextAt(b, r1 + list + 132, 128), "10.0.1.1");
    }
    // The primary's datanode: role 0 and two filled peer slots of seven.
    const auto primary = m->GetPrimary();
    EXPECT_EQ(U32At(b, r1 + 9760), primary->ID);
    EXPECT_EQ(TextAt(b, r1 + 9768, 1024), primary->DBServer->DataDir);
    // Port, role, a 388-byte address list and the HA port follow one another: 13232 + 4 + 388 =
    // 13624. The peer slots begin right behind, at 13628.
    EXPECT_EQ(U32At(b, r1 + 13228), 26000);
    EXPECT_EQ(U32At(b, r1 + 13232), 0);
    EXPECT_EQ(U32At(b, r1 + 13624), 26001);
    for (size_t k = 0; k < 7; ++k) {
      // Each slot takes 1420 bytes, used or not, so the fields after the peers do not move with
      // the cluster's size.
      const size_t slot = r1 + 13628 + 1420 * k;
      if (k < 2) {
        EXPECT_FALSE(TextAt(b, slot, 1024).empty()) << k;
        // One address, since neither standby sets ha_ips.
        EXPECT_EQ(U32At(b, slot + 1024), 1) << k;
        EXPECT_EQ(U32At(b, slot + 1416), 1) << k;  // standby
      } else {
        EXPECT_TRUE(AllZero(b, slot, slot + 1420)) << k;
      }
    }
    const size_t r2 = 40960;
    // The xlog directory sits behind the data directory, at 9768 + 1024 = 10792. Only the second
    // server sets one.
    EXPECT_EQ(TextAt(b, r2 + 10792, 1024), "/opt/vyx/xlog");
    EXPECT_EQ(U32At(b, r2 + 13232), 1);
    // The topology sets a CM port and a service VIP in both runs; the switch alone decides whether
    // they are written.
    if (!cm) {
      // CM section all zero (no directory without CM), agent ID the node ID.
      for (const size_t rec : {8192u, 40960u, 73728u}) {
        EXPECT_TRUE(AllZero(b, rec + 916, rec + 3260));
        EXPECT_EQ(U32At(b, rec + 3260), U32At(b, rec + 4));
      }
      continue;
    }
    const auto cm1 = m->GetLN("10.0.0.1", "omm")->CMInst->CMServer;
    EXPECT_EQ(U32At(b, r1 + 916), cm1->ID);
    EXPECT_EQ(TextAt(b, r1 + 924, 1024), "/opt/vyx/cm");
    EXPECT_EQ(TextAt(b, r1 + 1952, 128), "10.0.0.100");
    EXPECT_EQ(U32At(b, r1 + 2080), 2);
    // The address list at 2080 ends at 2080 + 388 = 2468, where the server port stands. After
    // another list comes the HA port, one above it.
    EXPECT_EQ(U32At(b, r1 + 2468), 16000);
    EXPECT_EQ(U32At(b, r1 + 2860), 16001);
    // The first other CM server is the peer.
    EXPECT_EQ(TextAt(b, r1 + 2872, 128), "10.0.0.2");
    EXPECT_EQ(U32At(b, r1 + 3256), 16001);
    // With CM the agent takes the ID of the CM server, not that of the node.
    EXPECT_EQ(U32At(b, r1 + 3260), cm1->ID);
  }
}

TEST_F(StaticConfigTest, NodeWithoutDatanode) {
  auto m = Model(kCMOnlyHost);
  const std::string b = m->GenerateStaticConfig(ctx_, 3, kTime);
  // A record without a datanode takes 16384 bytes, half of a full one. A reader must therefore
  // know the datanode count before it can find the end of a record.
  ASSERT_EQ(b.size(), 8192u + 2 * 32768u + 16384u);
  const size_t rec = 8192 + 2 * 32768;
  EXPECT_EQ(TextAt(b, rec + 8, 64), "node-9");
  EXPECT_EQ(U32At(b, rec + 9756), 0);
  // The checksum range shrinks with the record: 11652 bytes here, 25460 with a datanode.
  EXPECT_EQ(U32At(b, rec), binpack::CRC32(std::string_view(b).substr(rec + 4, 11652 - 4)));
  EXPECT_TRUE(AllZero(b, rec + 9760, rec + 16384));  // etcd section, reserved, fill
  EXPECT_EQ(U32At(b, rec + 140), 1);                 // the host alone
  EXPECT_EQ(U32At(b, rec + 3268), 1);
  EXPECT_NE(U32At(b, rec + 916), 0);  // its CM server
}

TEST_F(StaticConfigTest, AddressListsAndLocalNodeID) {
  auto m = Model(Three(true));
  // A replication address equal to the host is listed once.
  m->GetInstanceByIP("10.0.0.2")->DBServer->HAIPs = {"10.0.0.2"};
  const std::string a = m->GenerateStaticConfig(ctx_, 1, kTime);
  EXPECT_EQ(U32At(a, 40960 + 140), 1);
  // The datanode's list starts at 9760 + 3080 = 12840 and ends after 388 bytes at 13228, the port.
  // It drops the duplicate too.
  EXPECT_EQ(U32At(a, 40960 + 9760 + 3080), 1);  // DN listen addresses

  // Another local node: only the header's ID and checksum differ.
  const std::string b = m->GenerateStaticConfig(ctx_, 2, kTime);
  ASSERT_EQ(a.size(), b.size());
  std::vector<size_t> diff;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) diff.push_back(i);
  }
  ASSERT_FALSE(diff.empty());
  // Bytes 24 to 27 are the ID, 0 to 3 the header checksum that covers it. The node records are the
  // same on every host.
  for (const size_t i : diff) EXPECT_TRUE(i < 4 || (i >= 24 && i < 28)) << i;
}

TEST_F(StaticConfigTest, TextsThatDoNotFitAreRefused) {
  struct Case {
    std::function<void(ClusterInfo&)> change;
    std::string field;
  };
  // Each case pushes one field just past its limit: 65 characters for 64 bytes, 129 for 128, a
  // slash and 1024 letters for 1024. Three replication addresses plus the host make four for three
  // slots. Too long a text raises an error and is never cut.
  const std::vector<Case> cases = {
      {[](ClusterInfo& m) {
         m.GetLN("10.0.0.2", "omm")->ExecMixin->SetHostname(std::string(65, 'h'));
       },
       "host name"},
      {[](ClusterInfo& m) { m.GetLN("10.0.0.3", "omm")->AzName = std::string(65, 'z'); },
       "az name"},
      {[](ClusterInfo& m) {
         m.GetInstanceByIP("10.0.0.1")->DBServer->DataDir = "/" + std::string(1024, 'd');
       },
       "data directory"},
      {[](ClusterInfo& m) {
         m.GetInstanceByIP("10.0.0.1")->DBServer->HAIPs = {"10.0.1.1", "10.0.2.1", "10.0.3.1"};
       },
       "node addresses has 4 addresses, at most 3 fit"},
      {[](ClusterInfo& m) { m.Global->CMOption->DBServiceVIP = std::string(129, '1'); },
       "db service vip"},
  };
  for (const auto& c : cases) {
    // A fresh model per case keeps one change from causing the next error. The switch is on
    // because the VIP is written only with CM.
    auto m = Model(Three(true));
    c.change(*m);
    EXPECT_TRUE(base::Contains(ErrorOf([&] { m->GenerateStaticConfig(ctx_, 1, kTime); }),
                               "static config: " + c.field))
        << c.field;
  }
  // Eight servers fill a primary's seven peer slots; a ninth does not fit.
  std::string servers = Three(false);
  // The list of servers ends the YAML text, so entries can simply be appended: hosts 4 to 8 join
  // the first three.
  for (int i = 4; i <= 8; ++i) {
    servers += base::Sprintf("  - host: 10.0.0.%d\n    role: standby\n    az_name: AZ1\n", i);
  }
  const std::string eight = Model(servers)->GenerateStaticConfig(ctx_, 1, kTime);
  // The seventh and last slot, index 6, is filled.
  EXPECT_EQ(TextAt(eight, 8192 + 13628 + 6 * 1420, 1024), "/opt/vyx/data");
  servers += "  - host: 10.0.0.9\n    role: standby\n    az_name: AZ1\n";
  EXPECT_EQ(ErrorOf([&] { Model(servers)->GenerateStaticConfig(ctx_, 1, kTime); }),
            "static config: peer slots of 10.0.0.1:26000 has 8 peers, at most 7 fit");

  // Exactly the field's width fits.
  auto m = Model(Three(false));
  // A name of full width leaves no room for a closing zero byte; the AZ name follows directly at
  // offset 72. A reader has to stop at the field's width.
  m->GetLN("10.0.0.2", "omm")->ExecMixin->SetHostname(std::string(64, 'h'));
  EXPECT_EQ(TextAt(m->GenerateStaticConfig(ctx_, 1, kTime), 40960 + 8, 64), std::string(64, 'h'));
}

TEST_F(StaticConfigTest, DistributeUploadsBeforeItReplaces) {
  auto m = Model(Three(false));
  m->DistributeStatic(ctx_, m->DBInsts());
  for (const auto& inst : m->DBInsts()) {
    auto& e = *execs_.at(inst->DBServer->Host);
    const auto ups = e.Uploads();
    ASSERT_EQ(ups.size(), 1u);
    // The upload goes to a temporary name in the target's directory, so a broken transfer leaves
    // the file in use untouched.
    EXPECT_EQ(ups[0].To, "/opt/vyx/app/bin/cluster_static_config.zuvak_new");
    // Each host gets its own file, named after its node ID, because the header holds the local
    // node.
    EXPECT_TRUE(ups[0].From.ends_with("_" + std::to_string(inst->DBServer->NodeID)));
    EXPECT_FALSE(file::IsExist(ups[0].From));  // the local copy is gone
    const auto cmds = e.Commands();
    ASSERT_FALSE(cmds.empty());
    const std::string& mv = cmds.back();
    EXPECT_TRUE(mv.starts_with(
        "if [ -f '/opt/vyx/app/bin/cluster_static_config' ]; then mv "
        "'/opt/vyx/app/bin/cluster_static_config' '/opt/vyx/app/bin/cluster_static_config.20"))
        << mv;
    // When there is no old file, the if still succeeds and the new one moves in. When setting the
    // old file aside fails, && stops the replacement.
    EXPECT_TRUE(
        mv.ends_with("; fi && mv '/opt/vyx/app/bin/cluster_static_config.zuvak_new' "
                     "'/opt/vyx/app/bin/cluster_static_config'"))
        << mv;
  }

  // A host name that cannot be read fails every generation: no host is touched.
  auto bad = Model(Three(false));
  // Runs after Model, which has just bound new executors: their upload and command lists are
  // empty, and this answer takes the place of the working host name.
  for (auto& [host, e] : execs_) {
    if (host == "10.0.0.3")
      e->On("hostname", {"", "boom", std::make_exception_ptr(base::ExitError(1))});
  }
  const std::string err = ErrorOf([&] { bad->DistributeStatic(ctx_, bad->DBInsts()); });
  EXPECT_TRUE(base::Contains(err, "failed to generate static config")) << err;
  for (const auto& inst : bad->DBInsts()) {
    auto& e = *execs_.at(inst->DBServer->Host);
    EXPECT_TRUE(e.Uploads().empty());
    // The first two hosts could have been served. That they were not shows that all files are
    // generated before the first upload.
    for (const auto& c : e.Commands()) EXPECT_FALSE(base::Contains(c, "mv ")) << c;
  }
}

// A read error comes back in Err next to whatever was decoded until then; it is not thrown.
DecodedStaticConfig Decode(const std::string& bytes) {
  std::istringstream in(bytes);
  return DecodeStaticConfigFile(in);
}

TEST_F(StaticConfigTest, ReaderRoundTrip) {
  // The file holds no cluster name; the reader takes it from this variable and falls back to
  // "<unknown>". A value set in the caller's environment would fail the test.
  unsetenv("GS_CLUSTER_NAME");
  for (const bool cm : {false, true}) {
    SCOPED_TRACE(cm ? "cm" : "no cm");
    auto m = Model(Three(cm));
    // Node 2 is not the first record, so the ID read back must come from the header.
    const auto d = Decode(m->GenerateStaticConfig(ctx_, 2, kTime));
    ASSERT_FALSE(d.Err) << base::ErrorText(d.Err);
    EXPECT_EQ(d.LocalNodeID, 2);
    EXPECT_EQ(d.Config.Global->ClusterName, "<unknown>");
    EXPECT_EQ(d.Config.Global->EnableCM, cm);
    ASSERT_EQ(d.Config.DBServers.size(), 3u);
    for (const auto& got : d.Config.DBServers) {
      const auto want = m->GetInstanceByIP(got->Host)->DBServer;
      EXPECT_EQ(got->ID, want->ID);
      EXPECT_EQ(got->DataDir, want->DataDir);
      EXPECT_EQ(got->XLogDir, want->XLogDir);
      EXPECT_EQ(got->DBPort, want->DBPort);
      EXPECT_EQ(got->HAPort, want->HAPort);
      EXPECT_EQ(got->Role, want->Role);
      EXPECT_EQ(got->HAIPs, want->HAIPs);
      EXPECT_EQ(got->AzName, want->AzName);
      EXPECT_EQ(got->AzPriority, want->AzPriority);
      EXPECT_EQ(got->HostName, "node-" + base::Split(got->Host, ".").back());
      // The reader leaves the node ID at 0, though it is in the record; the SSH option exists so
      // that callers can use it without a null check.
      EXPECT_EQ(got->NodeID, 0);
      EXPECT_NE(got->SSHOption, nullptr);
    }
    if (!cm) {
      EXPECT_TRUE(d.Config.CMServers.empty());
      continue;
    }
    ASSERT_EQ(d.Config.CMServers.size(), 3u);
    const auto& got = *d.Config.CMServers[0];
    const auto want = m->GetLN(got.Host, "omm")->CMInst->CMServer;
    EXPECT_EQ(got.ID, want->ID);
    EXPECT_EQ(got.Port, 16000);
    EXPECT_EQ(got.Role, want->Role);
    EXPECT_EQ(got.HAIPs, want->HAIPs);
    EXPECT_EQ(got.CMOption->Dir, "/opt/vyx/cm");
    EXPECT_EQ(got.CMOption->CmServerPort, 16000);
    // The writer stores the VIP, but the reader does not return it. A topology rebuilt from this
    // file has lost it.
    EXPECT_EQ(got.CMOption->DBServiceVIP, "");
  }
}

TEST_F(StaticConfigTest, ReaderDropsAndShortFiles) {
  setenv("GS_CLUSTER_NAME", "prod", 1);
  auto m = Model(kCMOnlyHost);
  // A role that is none of the three is written as 2 and read back as nothing.
  m->GetInstanceByIP("10.0.0.2")->DBServer->Role = "pending";
  std::string b = m->GenerateStaticConfig(ctx_, 1, kTime);
  // Checksums are not checked.
  b[8192] ^= 0x5a;
  auto d = Decode(b);
  // Cleared before the first ASSERT: a failing one returns from the test at once and would leave
  // the variable set for the tests that follow.
  unsetenv("GS_CLUSTER_NAME");
  ASSERT_FALSE(d.Err) << base::ErrorText(d.Err);
  EXPECT_EQ(d.Config.Global->ClusterName, "prod");
  ASSERT_EQ(d.Config.DBServers.size(), 1u);  // no datanode on .9, no role on .2
  EXPECT_EQ(d.Config.DBServers[0]->Host, "10.0.0.1");
  ASSERT_EQ(d.Config.CMServers.size(), 3u);
  EXPECT_EQ(d.Config.CMServers[2]->Host, "10.0.0.9");

  // A header that counts one record more than the file holds.
  b[20] = 4;
  d = Decode(b);
  EXPECT_EQ(base::ErrorText(d.Err), "Expected size is bigger than actual size of message");
  EXPECT_EQ(d.Config.DBServers.size(), 1u);
  EXPECT_EQ(d.Config.CMServers.size(), 3u);
  EXPECT_TRUE(d.Config.Global->EnableCM);
  // Cut inside the second record: the first one stays.
  d = Decode(b.substr(0, 40960 + 100));
  EXPECT_TRUE(d.Err);
  EXPECT_EQ(d.Config.DBServers.size(), 1u);
  EXPECT_EQ(d.Config.CMServers.size(), 1u);
}

}  // namespace
}  // namespace zuvak::clusterinfo
