/*
 * Shows and sets database parameters and pg_hba.conf rules on the instances of a cluster. Each
 * Show works through one instance and writes to the stream chosen by Out; each Set checks its
 * request, resolves hosts and IDs to instances and hands the change to onEveryTarget, so a request
 * refused by these checks has changed nothing. NewGUC gives its GUC a cluster model of its own,
 * while HBA borrows one that must outlive it.
 */
#include "ops/guc.h"

#include <iostream>
#include <map>

#include "base/errors.h"
#include "base/format.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "cluster/instance.h"
#include "core/logger.h"
#include "core/util.h"

namespace zuvak::cluster {
namespace {

using clusterinfo::Instance;
using clusterinfo::InstanceList;

// The parameter read from postgresql.conf itself, so that its quotes show as written.
constexpr char kFileParam[] = "application_name";

// Runs `fn` on every target at once; every target runs to its end, and the failures come back
// together, each under its host.
void onEveryTarget(const base::Context& ctx, const InstanceList& targets,
                   const std::function<void(const base::Context&, Instance&)>& fn) {
  base::RunEach(ctx, targets, base::Failures::kAll,
                [&fn](const base::Context& c, const std::shared_ptr<Instance>& inst) {
                  try {
                    fn(c, *inst);
                  } catch (...) {
                    base::Wrap("[" + inst->DBServer->Host + "]");
                  }
                });
}

std::ostream& Out(std::ostream* out) { return out != nullptr ? *out : std::cout; }

}  // namespace

std::unique_ptr<GUC> NewGUC(const base::Context& ctx, config::Config* cfg,
                            const std::vector<clusterinfo::ClusterOption>& opts) {
  auto g = std::make_unique<GUC>();
  g->cfg = cfg;
  g->cinfo = clusterinfo::NewClusterInfo(ctx, cfg, opts);
  return g;
}

void GUC::Show(const base::Context& ctx, const std::vector<std::string>& names) {
  std::vector<std::string> file_names, query_names;
  // Splits the request by source: kFileParam goes to the file search, the rest to one SQL query. A
  // source without names is not asked at all.
  for (const auto& name : names) (name == kFileParam ? file_names : query_names).push_back(name);
  const auto primary = cinfo->GetPrimary();
  if (!primary) throw base::Error("no db server found");
  std::ostream& out = Out(out_);
  // Both sources put their values here, and the last loop goes by `names`, which restores the
  // requested order.
  std::map<std::string, std::string> found;
  if (!file_names.empty()) {
    // The pattern is anchored at the start of the line, so a setting commented out with a leading
    // "#" does not match.
    const std::string cmd =
        base::Sprintf("grep -E \"^\\s*(%s)\" %s", base::Join(file_names, "|"),
                      util::ShellQuote(primary->DBServer->DataDir + "/postgresql.conf"));
    const std::string text = primary->ExecMixin->ExecCommand(ctx, cmd).Stdout;
    for (const auto& line : base::Split(text, "\n")) {
      if (base::TrimSpace(line).empty()) continue;
      // A trailing comment is cut off first; without a "#" find gives npos and substr keeps the
      // whole line. "application_name = 'app' # note" thus yields the value 'app' with its quotes.
      // A line that does not split into exactly two parts is printed as unknown.
      const auto parts = base::Split(line.substr(0, line.find('#')), "=");
      if (parts.size() != 2) {
        out << base::Sprintf("Unknow row value: %q\n", line);
        continue;
      }
      // When the file sets the parameter more than once the last line wins, as it does for the
      // server.
      found[std::string(base::TrimSpace(parts[0]))] = std::string(base::TrimSpace(parts[1]));
    }
  }
  if (!query_names.empty()) {
    std::vector<std::string> literals;
    for (const auto& name : query_names) literals.push_back(util::SQLQuoteLiteral(name));
    const auto rows = primary->Gsql(ctx, "select name, setting from pg_settings where name in (" +
                                             base::Join(literals, ", ") + ")");
    for (const auto& row : rows) {
      if (row.size() != 2) {
        out << base::Sprintf("Unknow row value: %v\n", row);
        continue;
      }
      found[row[0]] = row[1];
    }
  }
  for (const auto& name : names) {
    auto it = found.find(name);
    // pg_settings returns no row for a name it does not know, so such a name ends up here and the
    // others are still shown.
    if (it == found.end()) {
      out << base::Sprintf("%s not found\n", name);
    } else {
      out << base::Sprintf("%s = %s\n", name, it->second);
    }
  }
  out << std::flush;
}

void GUC::Set(const base::Context& ctx, const GucSetOption& opt) {
  if (opt.KVs.empty()) throw base::Error("no key value to set");
  // Missing targets are refused, not taken to mean the whole cluster.
  if (opt.Hosts.empty() && opt.InstIDs.empty()) {
    throw base::Error("no db server specified to set guc");
  }
  // A pair without "=" would set nothing sensible on any host: refused before the first change.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& kv : opt.KVs) {
    // Split at the first "=", so a value may contain more of them: "k=a=b" gives the key "k" and
    // the value "a=b". An empty value passes.
    const auto eq = kv.find('=');
    if (eq == std::string::npos) {
      throw base::Error(base::Sprintf("invalid guc setting %q, expected key=value", kv));
    }
    pairs.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  const InstanceList targets = cinfo->GetInstanceByIPOrID(opt.Hosts, opt.InstIDs);
  if (targets.empty()) throw base::Error("no db server specified to set guc");
  onEveryTarget(ctx, targets, [&pairs](const base::Context& c, Instance& inst) {
    // The pairs are applied one by one in the given order. If one throws, the later ones are
    // skipped on this instance and the earlier ones stay set; other instances go on.
    for (const auto& [key, value] : pairs) inst.GsGucReload(c, key, value);
  });
}

void HBA::Show(const base::Context& ctx, const std::string& host, int64_t id) {
  std::shared_ptr<Instance> inst;
  // An ID of 0 means that none was given, so an empty host with ID 0 falls through to the primary.
  if (!host.empty() || id != 0) {
    std::vector<std::string> hosts;
    std::vector<int64_t> ids;
    if (!host.empty()) hosts.push_back(host);
    if (id != 0) ids.push_back(id);
    const InstanceList found = cinfo_->GetInstanceByIPOrID(hosts, ids);
    if (found.empty()) throw base::Error("no db server to show hba config");
    // One instance is shown even if several match: the first.
    inst = found.front();
  } else {
    inst = cinfo_->GetPrimary();
    if (!inst) throw base::Error("no db server to show hba config");
  }
  const std::string file = util::ShellQuote(inst->DBServer->DataDir + "/pg_hba.conf");
  // A missing file prints a message and exits with 0, so it shows up as text and not as a failed
  // command.
  const std::string cmd = base::Sprintf(
      "if test -f %[1]s; then cat %[1]s; else echo 'not found pg_hba.conf'; fi", file);
  Out(out_) << inst->ExecMixin->ExecCommand(ctx, cmd).Stdout << "\n" << std::flush;
}

void HBA::Set(const base::Context& ctx, const SetHbaOption& opt) {
  if (opt.Hosts.empty() && opt.InstIDs.empty()) throw base::Error("no db server specify");
  if (opt.Value.empty()) throw base::Error("no value");
  const InstanceList targets = cinfo_->GetInstanceByIPOrID(opt.Hosts, opt.InstIDs);
  if (targets.empty()) throw base::Error("no db server to set hba config");
  onEveryTarget(ctx, targets, [&opt](const base::Context& c, Instance& inst) {
    inst.GsGucAuthPolicy(c, "reload", opt.Value);
    // Reached only if the policy call did not throw, so the line marks the instances that were
    // really changed.
    inst.L()->Info("set done");
  });
}

}  // namespace zuvak::cluster
