// The logic-node deployer: construction, result rows, and the per-node steps of the install.
#include "deploy/logic_node.h"

#include "base/errors.h"
#include "cluster/clusterinfo.h"
#include "core/logger.h"
#include "deploy/installer.h"

namespace zuvak::install {

std::shared_ptr<LogicNodeInstaller> NewLogicNodeInstaller(
    std::shared_ptr<Option> opt, std::shared_ptr<clusterinfo::ClusterInfo> cinfo,
    std::shared_ptr<clusterinfo::LogicNode> node) {
  auto lni = std::make_shared<LogicNodeInstaller>();
  lni->lg = logger::WrapHostUser(logger::Default(), node->Host, node->User);
  if (!node->DBInst) {
    if (!cinfo->Global->EnableCM) throw base::Error("nil db instance");
    try {
      node->DBInst = node->MakeFakeDB();
    } catch (...) {
      base::Wrap(base::Sprintf("make fake db for %s@%s", node->User, node->Host));
    }
  }
  lni->Opt = std::move(opt);
  lni->Cinfo = std::move(cinfo);
  lni->Node = std::move(node);
  return lni;
}

void LogicNodeInstaller::sendResult(ResultChan& ch, std::string_view status,
                                    std::exception_ptr err) {
  if (ch.IsClosed()) return;
  auto r = std::make_shared<Result>();
  r->Host = Node->Host;
  r->User = Node->User;
  r->Port = Node->IsFakeDB() ? "cm-only" : std::to_string(Node->DBInst->DBServer->DBPort);
  r->Status = std::string(status);
  r->Error = std::move(err);
  if (!ch.Send(std::move(r))) lg->Errorf("send result: %s", ErrResultChanClosed().what());
}

void LogicNodeInstaller::DeployDB(const base::Context&, ResultChan&) {}
void LogicNodeInstaller::DeployCM(const base::Context&, ResultChan&) {}
void LogicNodeInstaller::InitDSS(const base::Context&, ResultChan&, bool) {}
void LogicNodeInstaller::InitDB(const base::Context&, ResultChan&) {}
void LogicNodeInstaller::Rollback(ResultChan&) {}

}  // namespace zuvak::install
