/*
 * Turns item numbers into checkers, runs each checker on the hosts of a topology in parallel and
 * gathers results and fix commands by host. NewOSChecker resolves the options into item_map_; Run
 * then takes the engine through Precheck, Check and the fix script, and ends in PrintAtEnd.
 * Precheck and Check both rely on RunChecker, which gets one checker's results from a collector
 * thread or returns early on cancellation. err_ is the shared stop signal: once it is set the
 * later steps return at once and Run throws it, and nothing here clears it again.
 */
#include "check/oschecker/oschecker.h"

#include <sys/utsname.h>

#include <condition_variable>
#include <iostream>
#include <optional>
#include <set>

#include "base/errors.h"
#include "base/format.h"
#include "base/task_group.h"
#include "check/oschecker/checkers.h"
#include "cluster/clusterinfo.h"
#include "core/color.h"
#include "core/errx.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "topology/config.h"

namespace zuvak::oschecker {
namespace {

using i18n::T;

// The keys must match the checker names in consts::CheckItems() letter for letter, because
// NewOSChecker joins the two by string and passes over a name it can't find. Precheck fetches
// Check_Dependent_Package with at(), which would throw without that key.
void registerAllCheckers(std::map<std::string, factory>& m) {
  m["Check_Asynchronous_IO_Request"] = newAsyncIORequestChecker;
  m["Check_BlockDev_Configure"] = newBlockDevConfiguresChecker;
  m["Check_CPU_Instruction_Set"] = newCPUInstructionSetChecker;
  m["Check_Dependent_Package"] = newDependentPkgChecker;
  m["Check_Disk_Configure"] = newDiskConfigChecker;
  m["Check_Firewall_Status"] = newFirewallStatusChecker;
  m["Check_IO_Configure"] = newIoConfigChecker;
  m["Check_FileSystem_Configure"] = newFileSystemConfigChecker;
  m["Check_Logical_Block"] = newLogicalBlockChecker;
  m["Check_Swap_Memory_Configure"] = newMemoryChecker;
  m["Check_Network_Configure"] = newNetworkChecker;
  m["Check_NR_Request"] = newNrRequestChecker;
  m["Check_Kernel_Version"] = newUnameChecker;
  m["Check_OS_Version"] = newOSVersionChecker;
  m["Check_Port"] = newPortChecker;
  m["Check_Selinux"] = newSelinuxChecker;
  m["Check_SysCtl_Parameter"] = newSysctlParamsChecker;
  m["Check_THP_Status"] = newTHPChecker;
  m["Check_Time_Consistency"] = newTimeConsistencyChecker;
  m["Check_TimeZone"] = newTimeZoneChecker;
  m["Check_Unicode"] = newUnicodeChecker;
  m["Check_User_Ulimit"] = newUserUlimitChecker;
}

// The collecting task's hand-over: room for one result map, or the caller gave up.
struct Handoff {
  // Guards both fields below. The collector and the cancel callback hold it while they change
  // them, so the waiter can't miss a wake-up between its test and its sleep.
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the host tasks have ended. A finished run may also yield an empty map, so the map
  // alone couldn't tell the two apart.
  std::optional<OSChecker::HostResults> results;
  bool cancelled = false;
};

}  // namespace

// Built on the first call and shared by all engines. NewOSChecker copies the factories it selects,
// so changing an entry later affects only engines made afterwards, while Precheck reads the table
// anew.
std::map<std::string, factory>& checkerFactories() {
  static std::map<std::string, factory> factories = [] {
    std::map<std::string, factory> m;
    registerAllCheckers(m);
    return m;
  }();
  return factories;
}

std::vector<CheckItemNumber> AllItemNumbers() {
  std::vector<CheckItemNumber> out;
  for (const auto& item : consts::CheckItems()) out.push_back(item.number);
  return out;
}

// Joins the collectors in the body, while cinfo_ and the other members still exist; destroying a
// joinable std::thread would end the program. After a cancellation this can block until the
// slowest host task returns.
OSChecker::~OSChecker() {
  std::lock_guard<std::mutex> lock(threads_mu_);
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::unique_ptr<OSChecker> NewOSChecker(const base::Context& ctx, CmdOption opt) {
  std::unique_ptr<OSChecker> c(new OSChecker());
  if (opt.Config == nullptr) {
#ifndef __linux__
    // Zeroed first, so that a failing uname leaves an empty name and not stray bytes.
    struct utsname u {};
    ::uname(&u);
    throw base::Error(
        base::Sprintf("only support to check linux system, local is %s", base::ToLower(u.sysname)));
#else
    // Without a topology this machine is the one host, reached through the local executor.
    c->local_cfg_ = std::make_unique<config::Config>(config::NewLocalConfig(""));
    // Borrowed from local_cfg_, which is declared before cinfo_ and therefore destroyed after it.
    opt.Config = c->local_cfg_.get();
#endif
  }
  opt.Config->Tidy();
  for (const CheckItemNumber n : opt.ItemNumbers) {
    // Creates the entry even when the number matches no item; such an item has no checkers and
    // gives no rows. A repeated number shares one entry, so its checkers run once.
    auto& entry = c->item_map_[n];
    for (const auto& item : consts::CheckItems()) {
      if (item.number != n) continue;
      for (const auto& name : item.checkers) {
        auto it = checkerFactories().find(name);
        if (it != checkerFactories().end()) entry[name] = it->second;
      }
    }
  }
  c->cinfo_ = clusterinfo::NewClusterInfo(
      ctx, opt.Config, {clusterinfo::WithSkipBuildAuth(true), clusterinfo::WithSaveConfig(false)});
  // detail_lvl_ goes to getMessage in the report, fix_cmd_lvl_ to getFixCmds in Check. With both
  // flags off, details use the warning level and fix commands the abnormal one.
  c->detail_lvl_ = opt.OnlyAbnormalDetail ? consts::kMsgLevelAbnormal : consts::kMsgLevelWarning;
  c->fix_cmd_lvl_ = opt.GenerateWarningFix ? consts::kMsgLevelWarning : consts::kMsgLevelAbnormal;
  c->check_opt_ = CheckOption{opt.Config, false};
  c->lg_ = logger::Default();
  // Moved last, because the lines above still read opt.
  c->cmd_opt_ = std::move(opt);
  return c;
}

// Precheck and Check record a failure in err_ and return, so it is tested after each of them.
// PrintAtEnd comes after the fix script because the report names the script's path.
void OSChecker::Run(const base::Context& ctx) {
  timer_.StartTimer("total");
  try {
    Precheck(ctx);
    if (err_) std::rethrow_exception(err_);
    Check(ctx);
    if (err_) std::rethrow_exception(err_);
    if (!cmd_opt_.SkipGenerateFix) {
      try {
        DumpFixCmdsToFile();
      } catch (const std::exception&) {
        // Logged where it failed; the checks themselves are done.
      }
    }
  } catch (...) {
    PrintAtEnd();
    throw;
  }
  PrintAtEnd();
}

// The timer is stopped and logged even when printing is skipped. The file copy carries the
// messages whatever Detail says. After a failed precheck result_map_ is still empty, so no table
// appears.
void OSChecker::PrintAtEnd() {
  timer_.StopTimer("total");
  timer_.LogSummary(*lg_);
  if (cmd_opt_.SkipPrintResults) return;
  if (!cmd_opt_.OutputPath.empty()) PrintToFile(cmd_opt_.OutputPath);
  PrintResults(*out_, cmd_opt_.Detail, false);
}

void OSChecker::Precheck(const base::Context& ctx) {
  if (err_) return;
  // Puts precheck back on every exit, exceptions included. The same package checker serves an
  // ordinary item in Check and must then look at packages, not tools.
  struct Reset {
    CheckOption& opt;
    ~Reset() { opt.precheck = false; }
  } reset{check_opt_};
  check_opt_.precheck = true;
  lg_->Info(T("prechecking dependent tools..."));
  const auto results = RunChecker(ctx, checkerFactories().at("Check_Dependent_Package"));
  bool missing = false;
  for (const auto& [host, result] : results) {
    auto cmds = result.getFixCmds(consts::kMsgLevelAbnormal);
    missing = missing || !cmds.empty();
    auto& list = fix_cmds_map_[host];
    list.insert(list.end(), cmds.begin(), cmds.end());
  }
  // Also the way out after a cancellation: RunChecker then returned an empty map and has already
  // set err_.
  if (!missing) return;
  lg_->Error(color::Sprint(31, T("please install the above missing packages first before do "
                                 "other operations")));
  // Written here as well, because Run doesn't reach its own dump once err_ is set. A write failure
  // is swallowed so that it can't replace the error set below.
  if (!cmd_opt_.SkipGenerateFix) {
    try {
      DumpFixCmdsToFile();
    } catch (const std::exception&) {
    }
  }
  err_ = std::make_exception_ptr(errx::Errx(errx::ErrCheckOSRequirement));
}

// Checkers run one after another, by item number and then by name as the maps order them; only the
// hosts within one checker run in parallel.
void OSChecker::Check(const base::Context& ctx) {
  if (err_) return;
  for (const auto& [item, checkers] : item_map_) {
    auto& item_results = result_map_[item];
    for (const auto& [name, make] : checkers) {
      auto results = RunChecker(ctx, make);
      for (const auto& [host, result] : results) {
        auto cmds = result.getFixCmds(fix_cmd_lvl_);
        auto& list = fix_cmds_map_[host];
        list.insert(list.end(), cmds.begin(), cmds.end());
      }
      // Leaves before the store, so a cancelled checker gets no row while the finished ones keep
      // theirs.
      if (err_) return;
      item_results[name] = std::move(results);
    }
  }
  lg_->Info(T("all checkers finished"));
}

// The work sits in a collector thread so that a cancelled caller can leave without waiting for a
// host task still under way. That thread holds copies of what it needs and touches no member of
// the engine.
OSChecker::HostResults OSChecker::RunChecker(const base::Context& ctx, const factory& make) {
  if (err_) return {};
  // One host once, through its first database instance.
  std::vector<std::shared_ptr<clusterinfo::Instance>> insts;
  // Instances on hosts a, b, a leave the first one on a and the one on b.
  std::set<std::string> seen;
  for (const auto& inst : cinfo_->DBInsts()) {
    if (seen.insert(inst->DBServer->Host).second) insts.push_back(inst);
  }
  auto handoff = std::make_shared<Handoff>();
  const CheckOption opt = check_opt_;
  std::thread collector([handoff, insts, opt, make, ctx] {
    std::mutex mu;
    HostResults results;
    base::TaskGroup group(ctx, base::TaskGroup::Mode::kRunAll);
    for (const auto& inst : insts) {
      // inst is copied because the loop variable may be gone when the task runs. The names taken
      // by reference live in the collector, which waits for the group before it ends.
      group.Go([&, inst](const base::Context& task_ctx) {
        CheckResult r;
        try {
          r = make(inst)->Check(task_ctx, opt);
        } catch (...) {
          // A checker reports its own failures; this is one that escaped it.
          r = ErrResult("", std::current_exception());
        }
        // A checker with nothing to report still gets one OK message.
        if (r.Messages.empty()) r.Append({consts::kMsgLevelOK, "", ""});
        std::lock_guard<std::mutex> lock(mu);
        results[inst->DBServer->Host] = std::move(r);
      });
    }
    try {
      group.Wait();
    } catch (const std::exception&) {
      // Only tasks the cancellation kept from starting fail here; their hosts have no result.
    }
    std::lock_guard<std::mutex> lock(handoff->mu);
    handoff->results = std::move(results);
    handoff->cv.notify_all();
  });
  {
    // Handed to the engine before the wait, since an early return would otherwise destroy a
    // joinable thread. Finished collectors stay in the list too, until the destructor joins them.
    std::lock_guard<std::mutex> lock(threads_mu_);
    threads_.push_back(std::move(collector));
  }
  auto reg = ctx.OnCancel([handoff] {
    std::lock_guard<std::mutex> lock(handoff->mu);
    handoff->cancelled = true;
    handoff->cv.notify_all();
  });
  // Declared after reg and so released before it, which lets a callback that is waiting for the
  // mutex go on.
  std::unique_lock<std::mutex> lock(handoff->mu);
  handoff->cv.wait(lock, [&] { return handoff->results.has_value() || handoff->cancelled; });
  // Asks the context and not the flag, so results that arrive together with a cancellation are
  // dropped too. The dereference below relies on Done() being true once the cancel callback has
  // run.
  if (ctx.Done()) {
    err_ = ctx.Err();
    return {};
  }
  return std::move(*handoff->results);
}

}  // namespace zuvak::oschecker
