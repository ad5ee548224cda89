// The install prechecks: host names, OS items, distributions, users, ports, shared-storage devices
// and HA addresses. They only read the hosts; the users found missing are left for the user
// preparation, and the user and port checks report one row per logic node.
#include "deploy/precheck.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "base/format.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "check/oschecker/oschecker.h"
#include "cli/prompter/prompter.h"
#include "cli/tui/tui.h"
#include "cluster/clusterinfo.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/timer.h"
#include "core/util.h"
#include "deploy/installer.h"
#include "deploy/logic_node.h"
#include "remote/platform/distro.h"
#include "topology/config.h"

namespace zuvak::install {

using i18n::T;

namespace {

// The row starts out as failed, so a failure path only has to add the error; SendSuccess is what
// flips the status. The port is left for the caller to fill in.
std::shared_ptr<Result> NewRow(const clusterinfo::LogicNode& ln) {
  auto row = std::make_shared<Result>();
  row->Host = ln.Host;
  row->User = ln.User;
  row->Status = std::string(kPrecheckFailed);
  return row;
}

// A failed row goes out only while the channel is open; the task fails either way.
[[noreturn]] void SendFailure(ResultChan& ch, std::shared_ptr<Result> row, std::exception_ptr err) {
  row->Error = err;
  if (!ch.IsClosed()) ch.Send(std::move(row));
  std::rethrow_exception(err);
}

// Unlike SendFailure, this throws when the channel is closed or refuses the row, so a node whose
// check passed still ends its task with an error if the row cannot be delivered.
void SendSuccess(ResultChan& ch, std::shared_ptr<Result> row) {
  row->Status = std::string(kPrecheckSuccess);
  if (ch.IsClosed() || !ch.Send(std::move(row))) throw ErrResultChanClosed();
}

std::string HostTable(const std::vector<std::vector<std::string>>& rows) {
  std::ostringstream out;
  tui::PrintTableTo(out, {"hostname", "ips"}, rows);
  return out.str();
}

// The paths of the volume groups every database node must be able to use.
std::vector<std::string> VGPaths(const config::DSSOption& opt) {
  std::vector<std::string> paths = {opt.DataVGPath, opt.CMVotingVGPath, opt.CMShareVGPath};
  for (const auto& [host, path] : opt.InstVGMap) paths.push_back(path);
  return paths;
}

// Whether `path` is a block device that the node's database user may read and write.
void CheckVGDevice(const base::Context& ctx, clusterinfo::LogicNode& ln, const std::string& path) {
  const std::string dev = util::ShellQuote(path);
  // The answer is read from a marker on stdout, not from the exit status: when the path is a block
  // device the `if` prints nothing.
  auto out = ln.ExecMixin->SudoExecute(
      ctx, base::Sprintf("if ! test -b %s; then echo 'not-block-device'; fi", dev));
  if (base::Contains(out.Stdout, "not-block-device")) {
    throw base::Error(
        base::Sprintf("vg path %q on %s is not exist or not a block device", path, ln.Host));
  }
  // The database user itself must read and write the device; a user still to be created can only
  // get there through the bits of other users.
  const std::string user = util::ShellQuote(ln.User);
  // The second branch takes the last octal digit of the mode, where read is 4 and write is 2, so 6
  // or more means both. Mode 660 is reversed to 066, cut to 0 and reported; mode 666 gives 6 and
  // passes. `%%a` reaches the shell as `%a`. The `||` covers both branches, so either failing test
  // prints the marker.
  out = ln.ExecMixin->SudoExecute(
      ctx, base::Sprintf("if id -u %[1]s > /dev/null 2>&1; then sudo -n -u %[1]s test -r %[2]s -a "
                         "-w %[2]s; else [ \"$(stat -c %%a %[2]s | rev | cut -c 1)\" -ge 6 ]; fi "
                         "|| echo 'no-permission'",
                         user, dev));
  if (base::Contains(out.Stdout, "no-permission")) {
    throw base::Error(
        base::Sprintf("vg path %q on %s is lack of rw permission for other user", path, ln.Host));
  }
}

}  // namespace

// The checks run one after another and a throw ends the sequence. CheckUser may let missing users
// through, so the device check in CheckDSS has to cope with users that do not exist yet.
void Installer::PreCheck(const base::Context& ctx) {
  timer::Stage stage(*timer, "PreCheck");
  CheckHostname(ctx);
  CheckOS(ctx);
  CheckDistro(ctx);
  CheckUser(ctx);
  CheckPort(ctx);
  CheckDSS(ctx);
  CheckHAIPs(ctx);
}

// Keeps the addresses of a name distinct, which ValidateHostnames relies on: more than one entry
// means that different addresses share the name. Adding A twice for "db1" leaves one entry; adding
// A and then B leaves two, a duplicate.
void AddHostname(HostnameTable& table, const std::string& name, const std::string& addr) {
  auto& addrs = table[name];
  if (std::find(addrs.begin(), addrs.end(), addr) == addrs.end()) addrs.push_back(addr);
}

// Both kinds of problem are collected before anything is thrown, so one run shows them together. A
// name can appear in both tables, for example "localhost" reported by two addresses. An empty
// table passes.
void ValidateHostnames(const HostnameTable& table) {
  std::vector<std::vector<std::string>> dups, locals;
  for (const auto& [name, addrs] : table) {
    const std::vector<std::string> row = {name, base::Join(addrs, ",")};
    // This is a substring match, so "localhost.localdomain" is refused as well.
    if (base::Contains(name, "localhost")) locals.push_back(row);
    if (addrs.size() > 1) dups.push_back(row);
  }
  std::vector<std::string> msgs;
  if (!dups.empty())
    msgs.push_back(base::Sprintf(T("Duplicate hostname exists:\n%s"), HostTable(dups)));
  if (!locals.empty()) {
    msgs.push_back(
        base::Sprintf(T("The hostname cannot contain localhost:\n%s"), HostTable(locals)));
  }
  if (!msgs.empty()) {
    throw base::Error(
        base::Sprintf(T("GetHostname validation errors:\n%s"), base::Join(msgs, "\n")));
  }
}

void Installer::CheckHostname(const base::Context& ctx) {
  timer::Stage stage(*timer, "CheckHostname");
  lg->Info(T("start check hostname ..."));
  // One host name per host, asked of all hosts at once.
  std::vector<std::shared_ptr<clusterinfo::LogicNode>> nodes;
  for (const auto& [addr, node] : Cinfo->NodeMap) {
    // Any logic node of the host can answer for it, so the first is taken; hosts without logic
    // nodes are left out.
    if (!node->LogicNodeMap.empty()) nodes.push_back(node->LogicNodeMap.begin()->second);
  }
  // Sized up front so that each task writes only the slot of its own index. The table is filled
  // afterwards, in one loop, with `names[i]` belonging to `nodes[i]`.
  std::vector<std::string> names(nodes.size());
  base::RunEachIndex(
      ctx, nodes.size(), base::Failures::kFirst,
      [&](const base::Context& c, size_t i) { names[i] = nodes[i]->ExecMixin->GetHostname(c); });
  HostnameTable table;
  for (size_t i = 0; i < nodes.size(); ++i) AddHostname(table, names[i], nodes[i]->Host);
  ValidateHostnames(table);
  lg->Info(T("check hostname success"));
}

// Selects every item with details, but turns off the checker's own printing and fix generation:
// CheckOS reads the results through AbnormalOSItems and logs the abnormal ones itself.
oschecker::CmdOption OSCheckOption(config::Config* cfg) {
  oschecker::CmdOption option;
  option.Config = cfg;
  option.ItemNumbers = oschecker::AllItemNumbers();
  option.Detail = true;
  option.SkipGenerateFix = true;
  option.SkipPrintResults = true;
  return option;
}

std::vector<std::string> AbnormalOSItems(oschecker::OSChecker& checker) {
  const std::string abnormal = consts::MsgLevelString(consts::kMsgLevelAbnormal);
  std::vector<std::string> items;
  for (const auto& row : checker.GetResults()) {
    // The length test must come first, since the level is read from column 1 and the text from
    // column 2; shorter rows are passed over.
    if (row.size() >= 3 && row[1] == abnormal) {
      items.push_back(base::Sprintf("[%s]:\n%s", row[0], row[2]));
    }
  }
  return items;
}

void Installer::CheckOS(const base::Context& ctx) {
  if (Opt->SkipCheckOS) {
    lg->Info(T("skip check os"));
    return;
  }
  timer::Stage stage(*timer, "CheckOS");
  lg->Info(T("start check os ..."));
  auto checker = oschecker::NewOSChecker(ctx, OSCheckOption(Cfg));
  checker->Run(ctx);
  const auto items = AbnormalOSItems(*checker);
  if (items.empty()) {
    lg->Info(T("check os success"));
    return;
  }
  const std::string rule(40, '=');
  lg->Errorf(
      "There are %d abnormal items that maybe will cause db starting failed,\nplease fix them "
      "first or skip check os with flag '--skip-check-os'.\n%s\n%s\n%s",
      items.size(), rule, base::Join(items, "\n"), rule);
  // Asked even under -y: the operator decides whether abnormal hosts may take the database.
  bool yes = false;
  // A prompt that throws is only logged and leaves `yes` false, so it ends the installation just
  // as a refusal does.
  try {
    yes =
        prompter::Current()->PromptForConfirm(false, T("Do you want to continue the installation"));
  } catch (const std::exception& e) {
    lg->Warn(e.what());
  }
  if (!yes) throw base::Error("check os failed, installation terminated");
}

// Logs both hosts with their distributions before throwing, as the error itself carries neither.
void CompareDistro(logger::Logger& lg, const std::string& ref_host, const platform::Distro& ref,
                   const std::string& host, const platform::Distro& other) {
  if (ref.SimilarTo(other)) return;
  lg.Errorf("distro is different: \n[%s]\n\t%s\n[%s]\n\t%s", ref_host, ref.String(), host,
            other.String());
  throw errx::Errx(errx::ErrMixedDistros);
}

void Installer::CheckDistro(const base::Context& ctx) {
  if (Opt->SkipCheckDistro) {
    lg->Info(T("skip check distro"));
    return;
  }
  timer::Stage stage(*timer, "CheckDistro");
  lg->Info(T("start check distro ..."));
  const auto insts = Cinfo->DBInsts();
  std::vector<std::shared_ptr<platform::Distro>> distros(insts.size());
  base::RunEachIndex(
      ctx, insts.size(), base::Failures::kFirst,
      [&](const base::Context& c, size_t i) { distros[i] = insts[i]->GetDistro(c); });
  std::shared_ptr<platform::Distro> ref;
  std::string ref_host;
  for (size_t i = 0; i < insts.size(); ++i) {
    const auto& inst = insts[i];
    const auto& d = distros[i];
    // The first instance becomes the reference and the others are compared with it alone: for A, B
    // and C the pairs are A-B and A-C, never B-C. The first mismatch throws, and a single instance
    // has nothing to differ from.
    if (!ref) {
      ref = d;
      ref_host = inst->DBServer->Host;
      continue;
    }
    CompareDistro(*lg, ref_host, *ref, inst->DBServer->Host, *d);
  }
  lg->Info(T("check distro success"));
}

// The command prints "no" only when `id` fails; trimming removes the newline of `echo` before the
// comparison. Any other output counts as an existing user.
bool UserExists(const base::Context& ctx, clusterinfo::LogicNode& ln) {
  const auto out = ln.ExecMixin->ExecCommand(
      ctx,
      base::Sprintf("if ! id -u %s > /dev/null 2>&1; then echo no; fi", util::ShellQuote(ln.User)));
  return base::TrimSpace(out.Stdout) != "no";
}

// A missing user is not a failure by itself: it is noted through AddLackUser and the row still
// reports success. Only with SkipCreateUser set does it become ErrUserNotExist, because nobody
// would create the user later.
void Installer::CheckUser(const base::Context& ctx) {
  lg->Info(T("start check user ..."));
  timer::Stage stage(*timer, "CheckUser");
  const bool skip_create = Opt->SkipCreateUser;
  // Every node's row is sent; only the first failure counts.
  base::RunEach(
      ctx, logic_node_installers, base::Failures::kFirst,
      [this, skip_create](const base::Context& c, const std::shared_ptr<LogicNodeInstaller>& lni) {
        const auto& ln = *lni->Node;
        auto row = NewRow(ln);
        row->Port = std::to_string(ln.DBInst->DBServer->DBPort);
        bool exists = false;
        try {
          exists = UserExists(c, *lni->Node);
        } catch (...) {
          // SendFailure never returns, so the code below runs only with `exists` really
          // determined.
          SendFailure(result_chan, row, std::current_exception());
        }
        if (!exists) {
          AddLackUser(ln.UserHost());
          if (skip_create) {
            SendFailure(result_chan, row,
                        std::make_exception_ptr(errx::ErrUserNotExist.WithArgs(ln.User)));
          }
        }
        SendSuccess(result_chan, row);
      });
  lg->Info(T("check user success"));
}

// Stops at the first busy port of the node. `on_port` may be empty; otherwise it is called before
// the test, so the caller already knows which port was being tried when this throws. With 5432
// free and 5433 busy, CheckPort's failed row carries 5433; if both are free, its success row
// carries the last one tried.
void CheckNodePorts(const base::Context& ctx, logger::Logger& lg, clusterinfo::LogicNode& ln,
                    bool with_cm, const std::function<void(int64_t)>& on_port) {
  for (const auto& [port, role] : ln.GetEffectivePorts(with_cm)) {
    if (on_port) on_port(port);
    lg.Infof("checking port %d on host %s (%s) ...", port, ln.Host, role);
    if (!ln.ExecMixin->IsPortFree(ctx, static_cast<int>(port))) {
      lg.Errorf("port %d on host %s already in use. (%s)", port, ln.Host, role);
      throw errx::ErrPortInUse.WithArgs(port, role);
    }
    lg.Debugf("[%s]port %d is free", ln.Host, port);
  }
}

void Installer::CheckPort(const base::Context& ctx) {
  lg->Info(T("start check port ..."));
  timer::Stage stage(*timer, "CheckPort");
  const bool with_cm = Cinfo->Global->EnableCM;
  base::RunEach(
      ctx, Cinfo->LogicNodes(), base::Failures::kAll,
      [this, with_cm](const base::Context& c, const std::shared_ptr<clusterinfo::LogicNode>& node) {
        const auto& ln = *node;
        auto row = NewRow(ln);
        // A node without effective ports sends no row at all, neither success nor failure.
        if (ln.GetEffectivePorts(with_cm).empty()) return;
        try {
          CheckNodePorts(c, *lg, *node, with_cm,
                         [&row](int64_t port) { row->Port = std::to_string(port); });
        } catch (...) {
          SendFailure(result_chan, row, std::current_exception());
        }
        SendSuccess(result_chan, row);
      });
  lg->Info(T("check port success"));
}

// Works in two passes: first every node with a real database must offer sudo, then the devices are
// tested. The order matters because CheckVGDevice runs its commands through sudo. Nodes for which
// IsFakeDB holds are exempt from both passes.
void Installer::CheckDSS(const base::Context& ctx) {
  if (!Cinfo->Global->EnableDSS) return;
  for (const auto& ln : Cinfo->LogicNodes()) {
    std::shared_ptr<executor::Executor> sudo;
    try {
      sudo = ln->ExecMixin->GetSudoExecutor(ctx);
    } catch (const std::exception&) {
      sudo = nullptr;  // a node that cannot log in counts as one without sudo
    }
    if (!sudo && !ln->IsFakeDB()) {
      throw base::Error(
          base::Sprintf("sudo privilege is required when enable dss: %s", ln->UserHost()));
    }
  }
  const auto opt = Cinfo->Global->DSSOption ? *Cinfo->Global->DSSOption : config::DSSOption{};
  // Built once for all nodes; the tasks below share the list by reference and only read it.
  const auto paths = VGPaths(opt);
  // The channel parameter is unused here: this check sends no rows, and a bad device shows up only
  // as the thrown error.
  concurrentRunLNI(ctx, logic_node_installers,
                   [&paths](const base::Context& c, LogicNodeInstaller& lni, ResultChan&) {
                     auto& ln = *lni.Node;
                     if (ln.IsFakeDB()) return;
                     for (const auto& path : paths) CheckVGDevice(c, ln, path);
                   });
}

// The ping check is reached only if the address check before it does not throw.
void CheckReachability(const base::Context& ctx, clusterinfo::ClusterInfo& cinfo) {
  cinfo.CheckHostAndHAIPsInNode(ctx);
  cinfo.PingCheck(ctx);
}

void Installer::CheckHAIPs(const base::Context& ctx) { CheckReachability(ctx, *Cinfo); }

}  // namespace zuvak::install
