// The OM XML file: the parameters of a topology, the output path rules, and the whole file for
// clusters on the test hosts with the names those hosts report.
#include "ops/genxml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cluster/clusterinfo.h"
#include "core/file.h"
#include "remote/executor/ssh.h"
#include "sshd.h"
#include "support/error_text.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::genxml {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;

// Builds the XML from a topology without contacting any host: the names that hosts would report
// are passed in as a map from address to name.
class GenXMLTest : public clusterinfo::testing::ClusterTest {
 protected:
  std::string Build(const std::string& yaml, const std::map<std::string, std::string>& names) {
    config::Config cfg = config::testing::Load(yaml);
    auto model = clusterinfo::NewClusterInfo(ctx_, &cfg, {clusterinfo::WithSaveConfig(false)});
    // The first string goes before every line and the second is added per level, so ROOT has 2
    // blanks, CLUSTER 6, its PARAMs 10 and those of a DEVICE 14.
    return xml::MarshalIndent(BuildXML(*model, names), "  ", "    ");
  }
};

// Tidying gives every topology a cm_option, so every file carries the CM parameters.
TEST_F(GenXMLTest, TwoInstancesOnOneHostAndOtherZones) {
  const std::string text = Build(
      "global:\n  cluster_name: c1\n  base_dir: /d\n  db_port: 26000\n  ssh_option:\n"
      "    user: root\ndb_servers:\n"
      "  - host: 10.0.0.1\n    role: primary\n    az_name: AZ3\n    az_priority: 7\n"
      "  - host: 10.0.0.1\n    user: other\n    db_port: 27000\n    role: standby\n"
      "    az_name: AZ3\n    az_priority: 7\n",
      {{"10.0.0.1", "a&b"}});
  // The lists go by instance and not by host, so the one name and address appear twice and there
  // are two DEVICE entries. Zone and priority are written as AZ1 and 1 whatever the topology says
  // (here AZ3 and 7). Only the first device, the primary's, carries the data node and CM server
  // parameters; its dataNode1 is its own directory followed by name and directory of the standby.
  // The second keeps just cmDir and the CM port, and its db_port 27000 appears nowhere.
  EXPECT_EQ(
      text,
      "  <ROOT>\n"
      "      <CLUSTER>\n"
      "          <PARAM name=\"clusterName\" value=\"c1\"></PARAM>\n"
      "          <PARAM name=\"nodeNames\" value=\"a&amp;b,a&amp;b\"></PARAM>\n"
      "          <PARAM name=\"gaussdbLogPath\" value=\"/d/log\"></PARAM>\n"
      "          <PARAM name=\"gaussdbAppPath\" value=\"/d/app\"></PARAM>\n"
      "          <PARAM name=\"gaussdbToolPath\" value=\"/d/tool\"></PARAM>\n"
      "          <PARAM name=\"backIP1s\" value=\"10.0.0.1,10.0.0.1\"></PARAM>\n"
      "          <PARAM name=\"clusterType\" value=\"single-primary-multi-standby\"></PARAM>\n"
      "      </CLUSTER>\n"
      "      <DEVICELIST>\n"
      "          <DEVICE sn=\"a&amp;b\">\n"
      "              <PARAM name=\"name\" value=\"a&amp;b\"></PARAM>\n"
      "              <PARAM name=\"azName\" value=\"AZ1\"></PARAM>\n"
      "              <PARAM name=\"azPriority\" value=\"1\"></PARAM>\n"
      "              <PARAM name=\"backIp1\" value=\"10.0.0.1\"></PARAM>\n"
      "              <PARAM name=\"sshIp1\" value=\"10.0.0.1\"></PARAM>\n"
      "              <PARAM name=\"dataNum\" value=\"1\"></PARAM>\n"
      "              <PARAM name=\"dataPortBase\" value=\"26000\"></PARAM>\n"
      "              <PARAM name=\"dataNode1\" value=\"/d/data,a&amp;b,/d/data\"></PARAM>\n"
      "              <PARAM name=\"cmsNum\" value=\"1\"></PARAM>\n"
      "              <PARAM name=\"cmDir\" value=\"/d/cm\"></PARAM>\n"
      "              <PARAM name=\"cmServerPortBase\" value=\"15300\"></PARAM>\n"
      "              <PARAM name=\"cmServerListenIp1\" value=\"10.0.0.1,10.0.0.1\"></PARAM>\n"
      "              <PARAM name=\"cmServerHaIp1\" value=\"10.0.0.1,10.0.0.1\"></PARAM>\n"
      "              <PARAM name=\"cmServerlevel\" value=\"1\"></PARAM>\n"
      "              <PARAM name=\"cmServerRelation\" value=\"a&amp;b,a&amp;b\"></PARAM>\n"
      "              <PARAM name=\"dataNode1_syncNum\" value=\"1\"></PARAM>\n"
      "          </DEVICE>\n"
      "          <DEVICE sn=\"a&amp;b\">\n"
      "              <PARAM name=\"name\" value=\"a&amp;b\"></PARAM>\n"
      "              <PARAM name=\"azName\" value=\"AZ1\"></PARAM>\n"
      "              <PARAM name=\"azPriority\" value=\"1\"></PARAM>\n"
      "              <PARAM name=\"backIp1\" value=\"10.0.0.1\"></PARAM>\n"
      "              <PARAM name=\"sshIp1\" value=\"10.0.0.1\"></PARAM>\n"
      "              <PARAM name=\"cmDir\" value=\"/d/cm\"></PARAM>\n"
      "              <PARAM name=\"cmServerPortBase\" value=\"15300\"></PARAM>\n"
      "          </DEVICE>\n"
      "      </DEVICELIST>\n"
      "  </ROOT>");
}

TEST(XMLEscape, MarkupQuotesControlsAndBadBytes) {
  // Quotes, tab and line ends become numeric references; a reader of the XML would otherwise turn
  // a raw tab or line break in an attribute into a blank.
  EXPECT_EQ(xml::Escape("a<b>&\"c'\t\n\r"), "a&lt;b&gt;&amp;&#34;c&#39;&#x9;&#xA;&#xD;");
  // A control character that XML 1.0 forbids and a byte that is not valid UTF-8 each become U+FFFD
  // (EF BF BD), while valid multibyte text passes unchanged. The letter z also ends the hex
  // escapes before it, as it is no hex digit.
  EXPECT_EQ(xml::Escape("数据\x01z\xff"), "数据\xEF\xBF\xBDz\xEF\xBF\xBD");
}

TEST_F(GenXMLTest, OutputPathRules) {
  // The rules depend on the current directory, so it is moved to root_ for the table and put back
  // afterwards for later tests.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  // This directory has to exist: that is what makes "dir" a place to put a generated name in, and
  // not a file name like "out.xml".
  fs::create_directories(root_ / "dir");
  struct Case {
    std::string output, want;
  };
  // An empty output or an existing directory gets config_<timestamp>.xml, any other value is taken
  // as the file itself. A bare file name is made absolute, while a relative directory stays
  // relative in the result.
  const std::vector<Case> cases = {
      {"", (root_ / "config_20240514102030.xml").string()},
      {(root_ / "dir").string(), (root_ / "dir/config_20240514102030.xml").string()},
      {"dir", "dir/config_20240514102030.xml"},
      {"out.xml", (root_ / "out.xml").string()},
      {"/abs/x.xml", "/abs/x.xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputPath(c.output, "20240514102030"), c.want) << c.output;
  fs::current_path(cwd);
  std::ostringstream out;
  // A null config is reported as an error of the program with its code.
  EXPECT_EQ(ErrorOf([&] { CreateXML(ctx_, nullptr, "", out); }),
            "[ZUVAK-4023] config yaml is required");
}

// Runs CreateXML against the real test hosts, so the names in the file are the ones the hosts
// report over SSH. The tests build their expected text from the addresses and names given for the
// hosts.
class GenXMLHostsTest : public GenXMLTest {
 protected:
  void SetUp() override {
    GenXMLTest::SetUp();
    ZT_NEED_HOSTS(hosts);
    hosts_ = hosts;
    // Cached SSH connections outlive a test, so they are dropped before and after each one; none
    // is then carried over from or into another test.
    executor::ResetConnectionCacheForTest();
  }
  void TearDown() override {
    executor::ResetConnectionCacheForTest();
    GenXMLTest::TearDown();
  }
  // Looks up one fact about a host: H(1, "ADDR") reads ZT_HOST1_ADDR. Callers take an empty value
  // to mean that there is no such host or no jump host. Needs hosts_, so it works only after
  // SetUp.
  std::string H(int i, const std::string& what) const {
    return (*hosts_)["ZT_HOST" + std::to_string(i) + "_" + what];
  }
  // A topology of the given servers on hosts 1.. with root's key (host3 through the jump host).
  std::string Topology(const std::string& global_extra, const std::vector<std::string>& servers) {
    // global_extra is spliced into the global block and each entry of servers into its host's
    // block, so they must bring their own indentation (two and four blanks) and end with a line
    // break.
    std::string y =
        "global:\n  cluster_name: om\n  base_dir: /opt/om\n  db_port: 26000\n" + global_extra +
        "  ssh_option:\n    user: root\n    key_file: " + (*hosts_)["ZT_KEY"] + "\ndb_servers:\n";
    for (size_t i = 0; i < servers.size(); ++i) {
      // Hosts count from 1 and servers from 0, so servers[0] runs on host 1.
      const int n = static_cast<int>(i) + 1;
      y += "  - host: " + H(n, "ADDR") + "\n" + servers[i];
      // A host behind a jump host gets an ssh_option of its own with the proxy; user and key are
      // given again for both legs of the connection.
      if (!H(n, "JUMP").empty()) {
        y += "    ssh_option:\n      user: root\n      key_file: " + (*hosts_)["ZT_KEY"] +
             "\n      proxy:\n        host: " + H(n, "JUMP") + "\n        user: root\n" +
             "        key_file: " + (*hosts_)["ZT_KEY"] + "\n";
      }
    }
    return y;
  }
  // Writes the file, checks that the path is what gets printed, and returns the content. The path
  // must be absolute, because it is expected back exactly as passed in.
  std::string Generate(const std::string& yaml, const std::string& output) {
    config::Config cfg = config::testing::Load(yaml);
    std::ostringstream out;
    CreateXML(ctx_, &cfg, output, out);
    EXPECT_EQ(out.str(), output + "\n");
    return file::ReadContent(output);
  }
  // One PARAM line as the file should have it. The value is inserted unescaped, so it must not
  // contain markup characters.
  static std::string P(const std::string& indent, const std::string& name,
                       const std::string& value) {
    return indent + "<PARAM name=\"" + name + "\" value=\"" + value + "\"></PARAM>\n";
  }

  const zuvak::testing::TestHosts* hosts_ = nullptr;
};

TEST_F(GenXMLHostsTest, OneServer) {
  const std::string n1 = H(1, "NAME");
  const std::string a1 = H(1, "ADDR");
  // Indentation of the PARAM lines: 10 blanks inside CLUSTER and 14 inside a DEVICE.
  const std::string k = "          ";
  const std::string d = "              ";
  // With a single server clusterType is single-inst, dataNode1 holds just the directory and there
  // is no dataNode1_syncNum. The CM parameters are there with port 15300 although the topology
  // names no cm_option. The XML declaration is the only line without the two-blank prefix, and no
  // line break follows the closing ROOT.
  EXPECT_EQ(
      Generate(Topology("", {"    role: primary\n"}), (root_ / "one.xml").string()),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n  <ROOT>\n      <CLUSTER>\n" +
          P(k, "clusterName", "om") + P(k, "nodeNames", n1) +
          P(k, "gaussdbLogPath", "/opt/om/log") + P(k, "gaussdbAppPath", "/opt/om/app") +
          P(k, "gaussdbToolPath", "/opt/om/tool") + P(k, "backIP1s", a1) +
          P(k, "clusterType", "single-inst") + "      </CLUSTER>\n      <DEVICELIST>\n" +
          "          <DEVICE sn=\"" + n1 + "\">\n" + P(d, "name", n1) + P(d, "azName", "AZ1") +
          P(d, "azPriority", "1") + P(d, "backIp1", a1) + P(d, "sshIp1", a1) +
          P(d, "dataNum", "1") + P(d, "dataPortBase", "26000") + P(d, "dataNode1", "/opt/om/data") +
          P(d, "cmsNum", "1") + P(d, "cmDir", "/opt/om/cm") + P(d, "cmServerPortBase", "15300") +
          P(d, "cmServerListenIp1", a1) + P(d, "cmServerHaIp1", a1) + P(d, "cmServerlevel", "1") +
          P(d, "cmServerRelation", n1) + "          </DEVICE>\n      </DEVICELIST>\n  </ROOT>");
  // Nothing was stored in the metadata home.
  EXPECT_FALSE(metadata::Exist("om"));
}

TEST_F(GenXMLHostsTest, PrimaryStandbyCascadeWithCM) {
  if (H(3, "ADDR").empty()) GTEST_SKIP() << "needs three hosts";
  const std::string n1 = H(1, "NAME"), n2 = H(2, "NAME"), n3 = H(3, "NAME");
  const std::string a1 = H(1, "ADDR"), a2 = H(2, "ADDR"), a3 = H(3, "ADDR");
  // The cascade standby hangs off the second server and asks for zone AZ2, priority 2; the
  // expected text still has AZ1 and 1 for all three.
  const std::string yaml =
      Topology("  cm_option:\n    dir: /opt/om/cm\n    cm_server_port: 15400\n",
               {"    role: primary\n", "    role: standby\n",
                "    role: cascade_standby\n    upstream_host: " + a2 +
                    "\n    az_name: AZ2\n"
                    "    az_priority: 2\n"});
  const std::string k = "          ";
  const std::string d = "              ";
  const std::string names = n1 + "," + n2 + "," + n3;
  const std::string addrs = a1 + "," + a2 + "," + a3;
  // Wraps what all devices have in common around the parameters that depend on the role, which are
  // passed in rest.
  auto device = [&](const std::string& n, const std::string& a, const std::string& rest) {
    return "          <DEVICE sn=\"" + n + "\">\n" + P(d, "name", n) + P(d, "azName", "AZ1") +
           P(d, "azPriority", "1") + P(d, "backIp1", a) + P(d, "sshIp1", a) + rest +
           "          </DEVICE>\n";
  };
  // Devices other than the primary's get only these two CM parameters; 15400 comes from the
  // cm_option above and replaces the 15300 seen elsewhere.
  const std::string other_cm = P(d, "cmDir", "/opt/om/cm") + P(d, "cmServerPortBase", "15400");
  // The order of names and addresses is the order of the servers in the topology, and dataNode1
  // adds a name and directory pair for each of the other two after the primary's directory.
  // cascadeRole appears on the third device only.
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n  <ROOT>\n      <CLUSTER>\n" +
      P(k, "clusterName", "om") + P(k, "nodeNames", names) + P(k, "gaussdbLogPath", "/opt/om/log") +
      P(k, "gaussdbAppPath", "/opt/om/app") + P(k, "gaussdbToolPath", "/opt/om/tool") +
      P(k, "backIP1s", addrs) + P(k, "clusterType", "single-primary-multi-standby") +
      "      </CLUSTER>\n      <DEVICELIST>\n" +
      device(n1, a1,
             P(d, "dataNum", "1") + P(d, "dataPortBase", "26000") +
                 P(d, "dataNode1", "/opt/om/data," + n2 + ",/opt/om/data," + n3 + ",/opt/om/data") +
                 P(d, "cmsNum", "1") + P(d, "cmDir", "/opt/om/cm") +
                 P(d, "cmServerPortBase", "15400") + P(d, "cmServerListenIp1", addrs) +
                 P(d, "cmServerHaIp1", addrs) + P(d, "cmServerlevel", "1") +
                 P(d, "cmServerRelation", names) + P(d, "dataNode1_syncNum", "1")) +
      device(n2, a2, other_cm) + device(n3, a3, other_cm + P(d, "cascadeRole", "on")) +
      "      </DEVICELIST>\n  </ROOT>";
  // A relative file name lands in the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  // Generate does not fit here, since it expects the path printed as given, and "trio.xml" must be
  // printed as an absolute path.
  config::Config cfg = config::testing::Load(yaml);
  std::ostringstream out;
  CreateXML(ctx_, &cfg, "trio.xml", out);
  // The working directory is restored before the checks, which therefore use absolute paths.
  fs::current_path(cwd);
  EXPECT_EQ(out.str(), (root_ / "trio.xml").string() + "\n");
  EXPECT_EQ(file::ReadContent((root_ / "trio.xml").string()), want);
}

}  // namespace
}  // namespace zuvak::genxml
