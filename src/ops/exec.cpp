/*
 * Runs a command, a script or both on the chosen logic nodes in parallel and prints each result as
 * a block. Run resolves the targets and gives each to runOn, which collects text and failure
 * through Outcome and passes them to printOutput, where a mutex keeps the blocks apart. A failure
 * is printed first and rethrown only when it carries no exit status; Run then puts the host in
 * front of it.
 */
#include "ops/exec.h"

#include <functional>
#include <iostream>
#include <map>
#include <ostream>

#include "base/errors.h"
#include "base/format.h"
#include "base/run_each.h"
#include "core/color.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/signals.h"

namespace zuvak::exec {
namespace {

constexpr int kGreen = 32;
constexpr int kRed = 31;

// The standard output of `run`, also of a command that ran and failed, and the failure.
std::pair<std::string, std::exception_ptr> Outcome(
    const std::function<executor::ExecOutput()>& run) {
  // ExecError is caught ahead of the catch-all because it still holds what the command printed
  // before it failed.
  try {
    return {run().Stdout, nullptr};
  } catch (const executor::ExecError& e) {
    return {e.Stdout(), std::current_exception()};
  } catch (...) {
    return {"", std::current_exception()};
  }
}

}  // namespace

Exec::Exec(Option opt, config::Config* cfg, std::unique_ptr<clusterinfo::ClusterInfo> cinfo)
    : opt_(std::move(opt)), cfg_(cfg), cinfo_(std::move(cinfo)), out_(&std::cout) {}

std::unique_ptr<Exec> NewExec(const base::Context& ctx, config::Config* cfg, Option opt) {
  auto cinfo = clusterinfo::NewClusterInfo(
      ctx, cfg, {clusterinfo::WithSkipBuildAuth(true), clusterinfo::WithSaveConfig(false)});
  return std::make_unique<Exec>(std::move(opt), cfg, std::move(cinfo));
}

void Exec::printOutput(const std::string& host, const std::string& output,
                       const std::exception_ptr& err) {
  std::lock_guard lock(mu_);
  std::ostream& out = *out_;
  out << color::Sprint(kGreen,
                       base::Sprintf("━━━━━━━━━━━━━━━━━━ Host[%s] Output ━━━━━━━━━━━━━━━━━━", host))
      << "\n"
      << output << "\n";
  // An interrupted host says by which signal, as the run's own error does.
  if (err) out << color::Sprint(kRed, base::ErrorText(signal::RunOutcome(err))) << "\n";
  // Flushed while the lock is held, so a block is out in full before the next one starts.
  out << std::flush;
}

void Exec::runOn(const base::Context& ctx, clusterinfo::LogicNode& ln) {
  auto& mixin = *ln.ExecMixin;
  const executor::ExecOpts opts = {executor::WithCombineStderrAndErr(true)};
  if (!opt_.Command.empty()) {
    // The added "; true" sets the status of the line: "ls /nope" counts as a success here, and its
    // complaint can show only in the text. An "exit 3" ends the shell before true is reached, so
    // status 3 comes back as a failure.
    const auto [text, err] =
        Outcome([&] { return mixin.ExecCommand(ctx, opt_.Command + "; true", opts); });
    printOutput(ln.Host, text, err);
    if (err) {
      // Behind "; true" a failure means the line did not run; the script is not tried either.
      if (executor::ExitStatusOf(err) < 0) std::rethrow_exception(err);
      return;
    }
  }
  if (opt_.Script.empty()) return;
  // Checked after the command's part, so a missing script does not keep the command from running.
  if (!file::IsExist(opt_.Script) || file::IsDir(opt_.Script)) {
    throw base::Error(base::Sprintf("file %q is not exist or not a file", opt_.Script));
  }
  const auto [text, err] =
      Outcome([&] { return mixin.GetExecutor()->ExecScript(ctx, opt_.Script, opts); });
  printOutput(ln.Host, text, err);
  // A script that ran and ended unsuccessfully is shown, not returned.
  if (err && executor::ExitStatusOf(err) < 0) std::rethrow_exception(err);
}

void Exec::Run(const base::Context& ctx) {
  std::vector<std::shared_ptr<clusterinfo::LogicNode>> nodes;
  for (const auto& [host, node] : cinfo_->NodeMap) {
    for (const auto& [user, ln] : node->LogicNodeMap) nodes.push_back(ln);
  }
  std::vector<std::shared_ptr<clusterinfo::LogicNode>> targets;
  if (!opt_.Hosts.empty()) {
    std::map<std::string, std::shared_ptr<clusterinfo::LogicNode>> by_host;
    // One host can have several logic nodes, one for each user. The last one in map order stays,
    // so a named host gives one target, while a run without a host list takes them all.
    for (const auto& ln : nodes) by_host[ln->Host] = ln;
    for (const auto& host : opt_.Hosts) {
      const auto it = by_host.find(host);
      // An unknown host ends the run here, before anything has been started on the others.
      if (it == by_host.end()) throw errx::ErrHostNotInCluster.WithArgs(host);
      targets.push_back(it->second);
    }
  } else {
    targets = nodes;
  }

  base::RunEach(ctx, targets, base::Failures::kAll,
                [this](const base::Context& c, const std::shared_ptr<clusterinfo::LogicNode>& ln) {
                  try {
                    runOn(c, *ln);
                  } catch (...) {
                    base::Wrap("[" + ln->Host + "]");
                  }
                });
}

}  // namespace zuvak::exec
