// The confirmation table's layout and the choice of a rebuild source, on scripted executors.
#include "cluster/confirm.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cluster/clusterinfo.h"
#include "cluster_testing.h"
#include "core/errx.h"
#include "support/error_text.h"

namespace zuvak::clusterinfo {
namespace {

using zuvak::testing::FakeExecutor;

// Checks the confirmation table as exact text and the choice of a rebuild source from scripted
// command replies. Model loads a fixture, builds the cluster model on it and swaps in fake
// executors, which execs_ keeps by host so that a test can script their answers. Table renders a
// model into a string. The configs stay in the fixture because the models are built on pointers to
// them.
class ConfirmTest : public testing::ClusterTest {
 protected:
  // Binding the fakes overwrites the execs_ entry of a host that an earlier model also had, so
  // fetch an executor after building the model it belongs to.
  std::unique_ptr<ClusterInfo> Model(const std::string& fixture) {
    // Each config sits behind its own pointer, so growing the vector on a later call does not move
    // one that an earlier model was built on.
    cfgs_.push_back(std::make_unique<config::Config>(
        config::InitFromYaml(config::testing::FixturePath(fixture + ".yml"), false)));
    auto m = NewClusterInfo(ctx_, cfgs_.back().get(), {WithSaveConfig(false)});
    testing::BindFakeExecutors(*m, execs_);
    return m;
  }
  std::string Table(const ClusterInfo& m) {
    std::ostringstream out;
    ConfirmTableTo(out, m);
    return out.str();
  }

  // Models are locals of the test bodies and so are destroyed before these configs.
  std::vector<std::unique_ptr<config::Config>> cfgs_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

TEST_F(ConfirmTest, Goldens) {
  // With one service per host, ports and directories carry no prefix. The zone is printed on its
  // first row and left blank below. A column is as wide as its widest cell plus a blank on each
  // side: "cascade_standby" has 15 characters, so its rule has 17 dashes.
  auto plain = Model("replication");
  // A standby's upstream is not shown even when its record names one.
  EXPECT_EQ(Table(*plain),
            "Cluster Name: "
            "\"trio\"\n+--------------+----------+-------------+-------+-----------------+---------"
            "-------+----------+\n| az(priority) |    ip    | user(group) | port  |      role      "
            " |    data dir    | upstream "
            "|\n+--------------+----------+-------------+-------+-----------------+----------------"
            "+----------+\n| AZ1(1)       | 10.0.0.1 | vyx(vyx)    | 27000 | primary         | "
            "/data/db       | -        |\n|              | 10.0.0.2 | vyx(vyx)    | 27000 | "
            "standby         | /data/vyx/data | -        |\n|              | 10.0.0.3 | vyx(vyx)   "
            " | 27000 | cascade_standby | /data/vyx/data | 10.0.0.2 "
            "|\n+--------------+----------+-------------+-------+-----------------+----------------"
            "+----------+\n");
  // A second service adds a line under each host, with address and user left blank. Ports and
  // directories now carry "db:" or "cm:" to tell the lines apart, and the role appears on the
  // database line.
  auto cm = Model("cm");
  EXPECT_EQ(
      Table(*cm),
      "Cluster Name: "
      "\"managed\"\n+--------------+----------+-------------+----------+------------+--------------"
      "------+----------+\n| az(priority) |    ip    | user(group) |   port   |    role    |      "
      "data dir      | upstream "
      "|\n+--------------+----------+-------------+----------+------------+--------------------+---"
      "-------+\n| AZ1(1)       | 10.0.0.1 | omm(omm)    | db:26000 | db:primary | "
      "db:/opt/vyxdb/data | -        |\n|              |          |             | cm:16000 |       "
      "     | cm:/opt/vyxdb/cm   |          |\n|              | 10.0.0.2 | omm(omm)    | db:26000 "
      "| db:standby | db:/opt/vyxdb/data | -        |\n|              |          |             | "
      "cm:16000 |            | cm:/opt/vyxdb/cm   |          |\n|              | 10.0.0.3 | "
      "omm(omm)    | db:26000 | db:standby | db:/opt/vyxdb/data | -        |\n|              |     "
      "     |             | cm:16000 |            | cm:/opt/vyxdb/cm   |          "
      "|\n+--------------+----------+-------------+----------+------------+--------------------+---"
      "-------+\n");
  // Four services give four lines per host. The dss and dms lines have a port but no directory,
  // and "dss:26010" with its 9 characters sets the port column's width.
  auto dss = Model("dss");
  EXPECT_EQ(Table(*dss),
            "Cluster Name: "
            "\"shared\"\n+--------------+----------+-------------+-----------+------------+--------"
            "------------+----------+\n| az(priority) |    ip    | user(group) |   port    |    "
            "role    |      data dir      | upstream "
            "|\n+--------------+----------+-------------+-----------+------------+-----------------"
            "---+----------+\n| AZ1(1)       | 10.0.0.1 | omm(omm)    | db:26000  | db:primary | "
            "db:/opt/vyxdb/data | -        |\n|              |          |             | cm:15300  "
            "|            | cm:/opt/vyxdb/cm   |          |\n|              |          |           "
            "  | dss:26010 |            |                    |          |\n|              |        "
            "  |             | dms:26020 |            |                    |          |\n|         "
            "     | 10.0.0.2 | omm(omm)    | db:26000  | db:standby | db:/opt/vyxdb/data | -       "
            " |\n|              |          |             | cm:15300  |            | "
            "cm:/opt/vyxdb/cm   |          |\n|              |          |             | dss:26010 "
            "|            |                    |          |\n|              |          |           "
            "  | dms:26020 |            |                    |          "
            "|\n+--------------+----------+-------------+-----------+------------+-----------------"
            "---+----------+\n");
}

// The first half names the source host, the second passes an empty host and leaves the choice to
// the function. Scripting the same command again replaces its earlier reply, which the order of
// steps relies on.
TEST_F(ConfirmTest, BuildSource) {
  auto m = Model("replication");
  auto& s2 = *execs_.at("10.0.0.2");
  // The state is read from the printed text, not from a failed command: Out carries no error, yet
  // "3" means not running and "0" below means running.
  s2.On("status >/dev/null", testing::Out("3"));
  try {
    SelectBuildFrom(ctx_, *m, "10.0.0.2");
    // Reached when nothing was thrown; without it a missing error would pass unnoticed.
    FAIL();
  } catch (const errx::Errx& e) {
    EXPECT_EQ(e.Code(), 4044);
    EXPECT_TRUE(std::string(e.what()).ends_with("datanode 10.0.0.2:27000 is not running"));
  }
  s2.On("status >/dev/null", testing::Out("0"));
  EXPECT_EQ(SelectBuildFrom(ctx_, *m, "10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(zuvak::testing::ErrorOf([&] { SelectBuildFrom(ctx_, *m, "10.9.9.9"); }),
            "[ZUVAK-50106] not found host 10.9.9.9 in cluster");

  auto& p = *execs_.at("10.0.0.1");
  auto senders = [](const std::vector<std::pair<std::string, std::string>>& peers) {
    std::string out = " Senders info:\n";
    for (size_t i = 0; i < peers.size(); ++i) {
      if (i != 0) out += "\n";
      out += "\tsync_state : " + peers[i].second + "\n\tchannel : 10.0.0.1:1-->" + peers[i].first +
             ":2\n";
    }
    return out + "\n Receiver info:\nNo information\n";
  };
  p.On(" query", testing::Out(senders(
                     {{"10.0.0.7", "Sync"}, {"10.0.0.8", "Potential"}, {"10.0.0.9", "Async"}})));
  // The potential peer wins over the synchronous one listed before it. None of these peers is a
  // host of the fixture, so the answer comes from the query text itself.
  EXPECT_EQ(SelectBuildFrom(ctx_, *m, ""), "10.0.0.8");
  p.On(" query", testing::Out(senders({{"10.0.0.7", "Sync"}, {"10.0.0.8", "Sync"}})));
  // With no potential peer, the first of the two synchronous ones is taken.
  EXPECT_EQ(SelectBuildFrom(ctx_, *m, ""), "10.0.0.7");
  p.On(" query", testing::Out(" Senders info:\nNo information\n"));
  // With no senders at all, the choice falls back to the primary.
  EXPECT_EQ(SelectBuildFrom(ctx_, *m, ""), "10.0.0.1");
  // The third field makes the query itself fail; the error is not passed on and the primary is
  // chosen again.
  p.On(" query", {"", "boom", std::make_exception_ptr(base::ExitError(1))});
  EXPECT_EQ(SelectBuildFrom(ctx_, *m, ""), "10.0.0.1");
}

}  // namespace
}  // namespace zuvak::clusterinfo
