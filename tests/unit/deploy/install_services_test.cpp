// The node order of the install and the shortened set-up failure.
#include "deploy/install_services.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "cluster/clusterinfo.h"

namespace zuvak::install {
namespace {

std::shared_ptr<clusterinfo::LogicNode> Node(const std::string& host, const std::string& role) {
  auto n = std::make_shared<clusterinfo::LogicNode>();
  n->Host = host;
  n->DBInst = std::make_shared<clusterinfo::Instance>();
  n->DBInst->DBServer = std::make_shared<config::DBServer>();
  n->DBInst->DBServer->Role = role;
  n->DBInst->ID = role.empty() ? 0 : 1;  // no role: a CM-only node's placeholder
  return n;
}

TEST(SortLogicNodesTest, InsertionWalk) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;  // host, role
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // The primary moves to the front; the standby stops behind the CM-only node.
      {{{"c", "cascade_standby"}, {"m", ""}, {"s", "standby"}, {"p", "primary"}},
       {"p", "c", "m", "s"}},
      {{{"c", "Cascade_Standby"}, {"s", "STANDBY"}, {"p", "Primary"}}, {"p", "s", "c"}},
      // CM-only nodes never move forward; equal roles keep their order.
      {{{"s1", "standby"}, {"m1", ""}, {"m2", ""}, {"s2", "standby"}}, {"s1", "m1", "m2", "s2"}},
      {{{"m", ""}, {"p", "primary"}}, {"p", "m"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<clusterinfo::LogicNode>> nodes;
    for (const auto& [host, role] : c.in) nodes.push_back(Node(host, role));
    SortLogicNodes(nodes);
    std::vector<std::string> got;
    for (const auto& n : nodes) got.push_back(n->Host);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConvertSetupDBErrorTest, OnlyTheSemaphoreFailureIsShortened) {
  auto sem = std::make_exception_ptr(base::Error(
      "gs_initdb: FATAL: could not create semaphores: No space left on device\nmore lines"));
  EXPECT_EQ(base::ErrorText(ConvertSetupDBError(sem)), "could not create semaphores");
  auto other = std::make_exception_ptr(base::Error("disk full"));
  EXPECT_EQ(ConvertSetupDBError(other), other);
  EXPECT_EQ(ConvertSetupDBError(nullptr), nullptr);
}

}  // namespace
}  // namespace zuvak::install
