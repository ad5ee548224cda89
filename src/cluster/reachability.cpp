// Checks, from inside the hosts, that each HA address is an address of its host and that every
// logic node reaches its peers by ping; and the runners of one function per instance or logic node.
#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/run_each_host.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "cluster/clusterinfo.h"
#include "core/util.h"

namespace zuvak::clusterinfo {
namespace {

// One task per logic node, all at once; every failure is reported.
void RunPerLogicNode(const base::Context& ctx, const std::vector<std::shared_ptr<LogicNode>>& lns,
                     const std::function<void(const base::Context&, LogicNode&)>& fn) {
  if (lns.empty()) return;
  base::TaskGroup group(ctx, base::TaskGroup::Mode::kRunAll, lns.size());
  for (const auto& ln : lns) {
    group.Go([&fn, ln](const base::Context& c) { fn(c, *ln); });
  }
  group.Wait();
}

// The targets are pinged at once: each ping takes a second, one after another they add up.
std::string PingCommand(const std::vector<std::string>& addrs) {
  std::string cmd;
  for (const auto& a : addrs) {
    cmd += base::Sprintf(
        "{ timeout 2 ping -c 2 -s 1 -w 2 %[1]s > /dev/null 2>&1;if [[ $? -ne 0 ]];then echo "
        "%[1]s;fi; } & ",
        util::ShellQuote(a));
  }
  return cmd + "wait";
}

void PingPass(const base::Context& ctx, const std::vector<std::shared_ptr<LogicNode>>& list,
              const std::function<std::vector<std::string>(const LogicNode&)>& addrs_of) {
  RunPerLogicNode(ctx, list, [&](const base::Context& c, LogicNode& ln) {
    std::vector<std::string> addrs;
    for (const auto& peer : list) {
      if (peer.get() == &ln) continue;
      for (auto& a : addrs_of(*peer)) addrs.push_back(std::move(a));
    }
    if (addrs.empty()) return;
    const auto out = ln.ExecMixin->ExecCommand(c, PingCommand(addrs));
    // In the order of the targets, whichever ping ended first.
    const auto lines = base::Split(out.Stdout, "\n");
    std::vector<std::string> failed;
    for (const auto& a : addrs) {
      if (std::find(lines.begin(), lines.end(), a) != lines.end()) failed.push_back(a);
    }
    if (!failed.empty()) {
      throw base::Error(
          base::Sprintf("ping check %s->%s failed", ln.Host, base::Join(failed, ",")));
    }
  });
}

}  // namespace

void LogicNode::CheckHostAndHAIPsInNode(const base::Context& ctx) {
  std::vector<std::string> ha_ips;
  if (!IsFakeDB() && !DBInst->DBServer->HAIPs.empty()) {
    ha_ips = DBInst->DBServer->HAIPs;
  } else if (!IsFakeCM() && !CMInst->CMServer->HAIPs.empty()) {
    ha_ips = CMInst->CMServer->HAIPs;
  } else {
    return;
  }
  // Whole addresses: 10.0.0.1 is not on the host because 10.0.0.10 is.
  const auto out =
      ExecMixin->ExecCommand(ctx, "ip -o addr | awk '{split($4, p, \"/\"); print p[1]}'");
  const auto listed = base::Split(out.Stdout, "\n");
  const std::set<std::string> host_addrs(listed.begin(), listed.end());
  for (const auto& ip : ha_ips) {
    if (host_addrs.count(ip) == 0) {
      throw base::Error(base::Sprintf("some ha_ips '%s' and host are not on the same node",
                                      base::Join(ha_ips, ",")));
    }
  }
}

void ClusterInfo::CheckHostAndHAIPsInNode(const base::Context& ctx) {
  RunPerLogicNode(ctx, LogicNodes(),
                  [](const base::Context& c, LogicNode& ln) { ln.CheckHostAndHAIPsInNode(c); });
}

void ClusterInfo::PingCheck(const base::Context& ctx) {
  const auto all = LogicNodes();
  PingPass(ctx, all, [](const LogicNode& ln) { return std::vector<std::string>{ln.Host}; });
  std::vector<std::shared_ptr<LogicNode>> ha;
  for (const auto& ln : all) {
    if (!ln->IsFakeCM() && !ln->CMInst->CMServer->HAIPs.empty()) ha.push_back(ln);
  }
  PingPass(ctx, ha, [](const LogicNode& ln) { return ln.CMInst->CMServer->HAIPs; });
}

void ClusterInfo::DBParallelRun(const base::Context& ctx,
                                const std::function<void(const base::Context&, Instance&)>& fn) {
  base::RunEachHost(
      ctx, DBInsts(), [](const std::shared_ptr<Instance>& inst) { return inst->DBServer->Host; },
      [&fn](const base::Context& c, const std::shared_ptr<Instance>& inst) { fn(c, *inst); });
}

void ClusterInfo::LogicNodesParallelRun(
    const base::Context& ctx, const std::function<void(const base::Context&, LogicNode&)>& fn) {
  base::RunEachHost(
      ctx, LogicNodes(), [](const std::shared_ptr<LogicNode>& ln) { return ln->Host; },
      [&fn](const base::Context& c, const std::shared_ptr<LogicNode>& ln) { fn(c, *ln); });
}

}  // namespace zuvak::clusterinfo
