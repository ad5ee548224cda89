// The shared install records: the result channel, the row merge, the node installers' placeholder
// database instance and the parallel logic-node run.
#include "deploy/installer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cluster/clusterinfo.h"
#include "deploy/logic_node.h"
#include "unit/cluster/cluster_testing.h"

namespace zuvak::install {
namespace {

using zuvak::testing::FakeExecutor;

// Primary and standby, and a third host that carries only a CM server.
constexpr const char* kCMOnly = R"(global:
  cluster_name: rec
  user: vyx
  base_dir: /data/vyx
  db_port: 27000
  enable_cm: true
  ssh_option:
    user: root
db_servers:
  - host: 10.0.0.2
    role: standby
  - host: 10.0.0.1
    role: primary
cm_servers:
  - host: 10.0.0.1
  - host: 10.0.0.2
  - host: 10.0.0.3
)";

// The fixture owns the configuration because Installer and the cluster model receive it as a raw
// pointer. It must stay alive as long as they are used, and a second Make in one test would free
// the first one's configuration.
class InstallerRecordsTest : public clusterinfo::testing::ClusterTest {
 protected:
  std::unique_ptr<Installer> Make(const std::string& yaml) {
    cfg_ = std::make_unique<config::Config>(config::testing::Load(yaml));
    std::shared_ptr<clusterinfo::ClusterInfo> model = OfflineModel(cfg_.get());
    clusterinfo::testing::BindFakeExecutors(*model, execs_);
    return std::make_unique<Installer>(cfg_.get(), std::make_shared<Option>(), model);
  }
  // Reads until Recv yields nothing, which takes a closed channel, so callers close it first. A
  // row without a port shows as two blanks in a row, as in "h  precheck_success".
  static std::vector<std::string> Drain(Installer& in) {
    std::vector<std::string> rows;
    while (auto r = in.result_chan.Recv()) {
      rows.push_back((*r)->Host + " " + (*r)->Port + " " + (*r)->Status);
    }
    return rows;
  }

  std::unique_ptr<config::Config> cfg_;
  std::map<std::string, std::shared_ptr<FakeExecutor>> execs_;
};

TEST_F(InstallerRecordsTest, NodeInstallersInInstallOrderWithPlaceholderDB) {
  auto in = Make(kCMOnly);
  std::vector<std::string> hosts;
  for (const auto& lni : in->logic_node_installers) hosts.push_back(lni->Node->Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  for (const auto& lni : in->logic_node_installers) {
    // No receiver runs here. Three rows still fit, as the channel takes three before a sender has
    // to wait.
    lni->sendResult(in->result_chan, kSetupDBSuccess, nullptr);
  }
  in->result_chan.Close();
  EXPECT_EQ(Drain(*in), (std::vector<std::string>{"10.0.0.1 27000 setup_db_success",
                                                  "10.0.0.2 27000 setup_db_success",
                                                  "10.0.0.3 cm-only setup_db_success"}));
}

TEST_F(InstallerRecordsTest, NodeWithoutDatabaseNeedsTheClusterManager) {
  auto in = Make(kCMOnly);
  // Works on a copy of the third node, so clearing its database instance leaves the installer's
  // own node as it was.
  auto node = std::make_shared<clusterinfo::LogicNode>(*in->logic_node_installers[2]->Node);
  node->DBInst = nullptr;
  auto lni = NewLogicNodeInstaller(in->Opt, in->Cinfo, node);
  // The placeholder is stored in the node that was passed in. It has ID 0 and takes its port,
  // 27000, from the global db_port.
  ASSERT_TRUE(node->DBInst);
  EXPECT_EQ(node->DBInst->ID, 0);
  EXPECT_EQ(node->DBInst->DBServer->DBPort, 27000);

  in->Cinfo->Global->EnableCM = false;
  // The first call filled this pointer, so it has to be cleared again before the refusal can be
  // seen.
  node->DBInst = nullptr;
  try {
    NewLogicNodeInstaller(in->Opt, in->Cinfo, node);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "nil db instance");
  }
}

TEST_F(InstallerRecordsTest, RowsAfterTheCloseAreDropped) {
  auto in = Make(kCMOnly);
  auto row = [] {
    auto r = std::make_shared<Result>();
    r->Host = "h";
    r->Status = std::string(kPrecheckSuccess);
    return r;
  };
  EXPECT_TRUE(in->result_chan.Send(row()));
  in->result_chan.Close();
  // Closing twice is allowed and changes nothing.
  in->result_chan.Close();
  EXPECT_TRUE(in->result_chan.IsClosed());
  // A precheck turns the refusal into its error; a node installer drops the row quietly.
  EXPECT_FALSE(in->result_chan.Send(row()));
  EXPECT_STREQ(ErrResultChanClosed().what(), "channel is closed");
  in->logic_node_installers[0]->sendResult(in->result_chan, kStartSuccess, nullptr);
  // The row sent before the close is still delivered; the two attempts after it left nothing
  // behind.
  EXPECT_EQ(Drain(*in), (std::vector<std::string>{"h  precheck_success"}));
}

// Three rows fill the channel, so a fourth has no room. Whether the close comes before that Send
// or while it waits, Send must return false. If it stayed blocked, the join would hang.
TEST_F(InstallerRecordsTest, SenderBlockedOnAFullChannelIsReleasedByTheClose) {
  auto in = Make(kCMOnly);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(in->result_chan.Send(std::make_shared<Result>()));
  std::atomic<int> refused = 0;
  std::thread sender([&] { refused = in->result_chan.Send(std::make_shared<Result>()) ? 0 : 1; });
  in->result_chan.Close();
  sender.join();
  EXPECT_EQ(refused, 1);
  // The close discards nothing that was already queued.
  EXPECT_EQ(Drain(*in).size(), 3u);
}

TEST_F(InstallerRecordsTest, ConcurrentRunLetsTheOthersFinish) {
  auto in = Make(kCMOnly);
  std::atomic<int> finished = 0;
  auto job = [&](const base::Context& ctx, LogicNodeInstaller& lni, ResultChan&) {
    if (lni.Node->Host == "10.0.0.2") throw base::Error("boom");
    base::Sleep(ctx, std::chrono::milliseconds(50));
    ++finished;
  };
  try {
    in->concurrentRunLNI(ctx_, in->logic_node_installers, job);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "10.0.0.2: boom");
  }
  // The count is read right after the run has thrown, so the run must have waited for both
  // remaining nodes before it reported the error.
  EXPECT_EQ(finished, 2);

  auto two = [&](const base::Context&, LogicNodeInstaller& lni, ResultChan&) {
    if (lni.Node->Host != "10.0.0.2") throw base::Error("down");
  };
  try {
    in->concurrentRunLNI(ctx_, in->logic_node_installers, two);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // The jobs run in parallel, but the errors are joined with "; " in the order of the node list,
    // each with its host in front.
    EXPECT_STREQ(e.what(), "10.0.0.1: down; 10.0.0.3: down");
  }
  EXPECT_NO_THROW(
      in->concurrentRunLNI(ctx_, in->logic_node_installers,
                           [](const base::Context&, LogicNodeInstaller&, ResultChan&) {}));
}

// Host "a" gets three rows that merge into one: the port stays 27000 from the first, the status
// becomes rollback_success from the last, and the error stays "disk full", the first one seen,
// although "later" follows. Host "b" keeps its own row, and a null row is ignored, which leaves
// two.
TEST_F(InstallerRecordsTest, RowsMergePerHostAndUserKeepingTheFirstError) {
  auto in = Make(kCMOnly);
  auto row = [](std::string host, std::string port, std::string_view status, const char* err) {
    auto r = std::make_shared<Result>();
    r->Host = std::move(host);
    r->User = "vyx";
    r->Port = std::move(port);
    r->Status = std::string(status);
    if (err) r->Error = std::make_exception_ptr(base::Error(err));
    return r;
  };
  in->SaveResult(row("a", "27000", kPrecheckSuccess, nullptr));
  in->SaveResult(row("b", "cm-only", kSetupDBSuccess, nullptr));
  in->SaveResult(row("a", "cm-only", kSetupDBFailed, "disk full"));
  in->SaveResult(row("a", "1", kRollbackSuccess, "later"));
  in->SaveResult(nullptr);
  ASSERT_EQ(in->results.size(), 2u);
  EXPECT_EQ(in->results[0]->Port, "27000");
  EXPECT_EQ(in->results[0]->Status, "rollback_success");
  EXPECT_EQ(base::ErrorText(in->results[0]->Error), "disk full");
  EXPECT_EQ(in->results[1]->Host, "b");
}

}  // namespace
}  // namespace zuvak::install
