// The entry of the upgrade commands over an offline model: the refusal of a CM cluster before
// anything is written, and which handler a run gets.
#include "upgrade/entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "support/error_text.h"
#include "topology/metadata.h"
#include "upgrade/meta.h"
#include "upgrade_testing.h"

namespace zuvak::upgrade {
namespace {

namespace fs = std::filesystem;
using zuvak::testing::ErrorOf;

class EntryTest : public testing::UpgradeTest {};

TEST_F(EntryTest, ACMClusterIsRefusedBeforeAnythingIsMade) {
  for (int kind : {kKindUpgrade, kKindRollback, kKindCommit}) {
    SCOPED_TRACE(kind);
    auto model = Model();
    model->Global->EnableCM = true;
    EXPECT_EQ(ErrorOf([&] { newWithModel(Option{}, std::move(model), kind); }),
              "not yet support to upgrade cm cluster");
    EXPECT_FALSE(fs::exists(metadata::ClusterUpgradeDir("trio")));
  }
}

// Which handler a run gets, told by what its Commit says at once: the rolling handler never
// commits, the whole-cluster one refuses a cluster whose nodes are all at step 0.
TEST_F(EntryTest, HandlerChoice) {
  const std::string rolling = "must all datanodes has been upgraded, then can commit";
  const std::string whole = "cluster \"trio\" is not in upgrade process, no need to commit";
  auto handlerOf = [&](const Option& opt, int kind) {
    auto h = newWithModel(opt, Model(), kind);
    return ErrorOf([&] { h->Commit(ctx_); });
  };
  struct Case {
    std::vector<std::string> hosts;
    bool whole;
  };
  for (const Case& c : {Case{{}, true}, Case{{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, true},
                        Case{{"10.0.0.2"}, false}}) {
    SCOPED_TRACE(c.hosts.size());
    Option opt;
    opt.Hosts = c.hosts;
    EXPECT_EQ(handlerOf(opt, kKindUpgrade), c.whole ? whole : rolling);
    // Nothing recorded before the handler runs: the state file stays empty.
    EXPECT_EQ(file::ReadContent(MetaPath()), "");
  }

  // A finished upgrade has no targets left, yet its rerun goes to the handler that says so.
  auto mr = newMetaRecorder("trio", Option{});
  for (const auto& inst : Model()->DBInsts()) mr->addID(inst->ID, inst->DBServer->Role);
  for (int i = 0; i < kStepRestartDnFinally; ++i) mr->allNodesStepIncr();
  mr->persist();
  EXPECT_NE(newWithModel(Option{}, Model(), kKindUpgrade), nullptr);

  // Rollback and commit need an upgrade under way.
  for (int kind : {kKindRollback, kKindCommit}) {
    EXPECT_EQ(ErrorOf([&] { newWithModel(Option{}, Model(), kind); }),
              "the cluster \"trio\" not in upgrading process");
  }

  // A rollback of one node is rolling; a recorded rolling upgrade keeps every later upgrade and
  // rollback rolling, whatever the targets.
  mr->setIsInUpgrade(true);
  mr->persist();
  Option one;
  one.Hosts = {"10.0.0.3"};
  EXPECT_EQ(handlerOf(one, kKindRollback), rolling);
  mr->setIsRolling(true);
  mr->persist();
  EXPECT_EQ(handlerOf(Option{}, kKindRollback), rolling);
  EXPECT_EQ(handlerOf(Option{}, kKindUpgrade), rolling);
}

}  // namespace
}  // namespace zuvak::upgrade
