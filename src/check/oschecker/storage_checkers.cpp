// Storage checkers: XFS mount options and shared-storage disks (A8), readahead and logical block
// size (A9), request queue depth, asynchronous IO limit and IO scheduler (A10), and the file
// system item that reports nothing (A7).
#include <algorithm>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "check/oschecker/checkers.h"
#include "check/oschecker/host_checker.h"
#include "cluster/exec_mixin.h"
#include "core/i18n.h"
#include "core/util.h"
#include "remote/platform/distro.h"
#include "topology/config.h"

namespace zuvak::oschecker {

// Reads the output of the mount command line by line. For "/dev/sda1 on /data type xfs
// (rw,inode64)" the word "on" is token 1 and "type" is token 3, giving partition "/dev/sda1",
// directory "/data", type "xfs" and the options "rw" and "inode64".
Mounts parseMountResults(const std::string& output) {
  Mounts m;
  for (const auto& line : base::Split(base::TrimSpace(output), "\n")) {
    const auto tokens = base::Split(line, " ");
    int on = -1;
    int type = -1;
    // The last "on" and the last "type" win. The words between them are joined again with spaces,
    // so a directory name containing a space survives.
    for (int i = 0; i < static_cast<int>(tokens.size()); ++i) {
      if (tokens[i] == "on") on = i;
      if (tokens[i] == "type") type = i;
    }
    // Drops lines without both words in this order or without a word after "type". It also keeps
    // the subspan calls below in range: the options may be empty, but their start never lies past
    // the end.
    if (on < 0 || type < on || type + 1 >= static_cast<int>(tokens.size())) continue;
    GSMount g;
    g.Partition = base::Join(std::span(tokens).subspan(0, on), " ");
    g.Dir = base::Join(std::span(tokens).subspan(on + 1, type - on - 1), " ");
    g.Type = tokens[type + 1];
    std::string opts = base::Join(std::span(tokens).subspan(type + 2), " ");
    opts = base::ReplaceAll(base::ReplaceAll(opts, "(", ""), ")", "");
    for (const auto& o : base::Split(base::TrimSpace(opts), ",")) g.Options.insert(o);
    // Entries are keyed by partition, so a later line for the same device replaces the earlier
    // one. The key is copied before the assignment moves the contents out.
    m.Entries[g.Partition] = std::move(g);
  }
  return m;
}

namespace {

using i18n::T;

// blockdev counts readahead in sectors of 512 bytes, so this is 8 MiB.
constexpr int64_t kReadahead = 16384;
constexpr const char* kLogicalBlock = "512";
constexpr const char* kNrRequests = "256";
constexpr int64_t kAioPerServer = 1048576;
constexpr int64_t kAioMinimum = 104857600;

// The quoted path of a queue setting: disk names come from the host and end up in root's script.
std::string QueueFile(const std::string& disk, const std::string& param) {
  // For disk "sda" and "nr_requests" this is /sys/block/sda/queue/nr_requests as one shell word.
  // Callers insert it as it is; quoting it again would make the quote marks part of the path.
  return util::ShellQuote("/sys/block/" + disk + "/queue/" + param);
}

// Missing privileges give a warning and not an execution error, because nothing was learned about
// the disks either way.
CheckResult NoSudo(const std::string& name, logger::Logger& lg) {
  lg.Warn(T("require root privilege to read block info, skip"));
  return CheckResult{name, {{consts::kMsgLevelWarning, "require root privilege, skip", ""}}};
}

// Disk name -> the text of /sys/block/<disk>/queue/<param>.
std::map<std::string, std::string> collectDeviceQueueParamValues(const base::Context& ctx,
                                                                 clusterinfo::Instance& inst,
                                                                 const std::string& param) {
  std::map<std::string, std::string> out;
  const auto disks = inst.GetBlockDevices(ctx);
  // With no file argument grep would read standard input instead, so the command must not be built
  // for an empty list.
  if (disks.empty()) return out;
  // The disks' own files by name: a name is neither a pattern nor a part of the command.
  std::vector<std::string> files;
  for (const auto& disk : disks) files.push_back(QueueFile(disk, param));
  // -H makes grep print the file name even for a single disk. Splitting
  // "/sys/block/sda/queue/nr_requests:256" at slashes and colons puts "sda" in field 4, since the
  // field before the first slash is empty, and "256" in the last one. A disk without the file is
  // simply absent from the output.
  const std::string text =
      inst.ExecMixin
          ->ExecCommand(ctx, base::Sprintf("grep -H \"\" %s 2>/dev/null | awk -F'[/:]' '{print "
                                           "$4,$NF}'",
                                           base::Join(files, " ")))
          .Stdout;
  for (const auto& line : base::Split(text, "\n")) {
    const auto parts = base::Split(line, " ");
    // Expects exactly a disk and a one-word value. Empty output ends here as well, and a setting
    // whose text contains spaces would be dropped, so such a setting needs its own reader, as the
    // scheduler has in ioConfigChecker.
    if (parts.size() != 2) {
      inst.L()->Debugf("invalid %s output: %s", param, line);
      continue;
    }
    out[std::string(base::TrimSpace(parts[0]))] = std::string(base::TrimSpace(parts[1]));
  }
  return out;
}

class fsConfigChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context&, const CheckOption&) override {
    return CheckResult{name_, {}};
  }
};

// Combines two independent checks in one result: the mount options of XFS file systems, and on a
// primary with shared storage configured, the reservation state of the shared disks.
class DiskConfigChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption& option) override {
    Mounts mounts;
    try {
      mounts = parseMountResults(Exec(ctx, "mount"));
    } catch (const std::exception& e) {
      return Fail(e.what(), e);
    }
    // Stays empty both when the shared disks are not checked and when they are checked without a
    // finding.
    std::optional<message> dss;
    if (option.cfg != nullptr && shouldCheckDss(*option.cfg)) {
      try {
        dss = checkDSSDisk(ctx, *option.cfg->Global->DSSOption);
      } catch (const std::exception& e) {
        return Fail(e.what(), e);
      }
    }
    return checkResult(mounts, "inode64", dss);
  }

 private:
  // Guards the dereference of Global and DSSOption in DoCheck, so the null tests here have to stay
  // ahead of that call. The role is compared without regard to case.
  bool shouldCheckDss(const config::Config& cfg) const {
    return base::ToLower(inst_->DBServer->Role) == "primary" && cfg.Global &&
           cfg.Global->DSSOption && !cfg.Global->DSSOption->DataVGPath.empty();
  }

  // Returns nothing when no disk is registered, a message when there is something to report, and
  // throws when the package manager or the sg_persist lookup fails; DoCheck turns the exception
  // into a failed result.
  std::optional<message> checkDSSDisk(const base::Context& ctx, const config::DSSOption& dss) {
    const auto d = inst_->GetDistro(ctx);
    const std::string pm = d->GetPkgManagerName();
    if (pm.empty()) {
      lg_->Error("not found available package manager");
      throw base::Error("not found available package manager");
    }
    // The shell prints 1 when the tool is missing and nothing when it is there, so absence is told
    // by output and not by a failing command.
    if (Exec(ctx, "if ! command -v sg_persist >/dev/null 2>&1; then echo 1; fi") == "1") {
      const std::string text = "not found sg_persist command, skip check dss data disk";
      lg_->Warn(text);
      // The manager's name serves just this installation hint; one that is not in the table loses
      // the hint but still gets the warning.
      if (auto it = pkgManagers().find(pm); it != pkgManagers().end()) {
        lg_->Warnf("You can install sg_persist command by: '%s'",
                   base::ReplaceAll(it->second.SuggestionFmt, "%s", "sg3_utils"));
      }
      return message{consts::kMsgLevelWarning, text, ""};
    }
    // Gathers the volume of each instance, then the data volume and the two cluster manager
    // volumes.
    std::vector<std::string> disks;
    for (const auto& [host, vg] : dss.InstVGMap) disks.push_back(vg);
    disks.push_back(dss.DataVGPath);
    disks.push_back(dss.CMShareVGPath);
    disks.push_back(dss.CMVotingVGPath);
    std::vector<std::string> errors;
    std::vector<std::string> registered;
    // Exceptions are caught per disk, so one unreadable disk does not keep the others from being
    // queried.
    for (const auto& disk : disks) {
      try {
        const std::string out =
            inst_->ExecMixin->SudoExecute(ctx, "sg_persist -s " + util::ShellQuote(disk)).Stdout;
        // This is the reservation type looked for; a disk held with another type, such as "Write
        // Exclusive, registrants only", is not listed.
        if (base::Contains(out, "Exclusive Access, registrants only")) registered.push_back(disk);
      } catch (const std::exception& e) {
        errors.push_back(e.what());
      }
    }
    // Query errors come before registrations: if one disk fails and another is registered, the
    // message contains the error alone.
    if (!errors.empty()) return message{consts::kMsgLevelAbnormal, base::Join(errors, "\n"), ""};
    if (!registered.empty()) {
      const std::string text =
          base::Sprintf("dss data disk %s have been registered", base::Join(registered, ","));
      lg_->Error(text);
      return message{consts::kMsgLevelAbnormal, text, ""};
    }
    return std::nullopt;
  }

  // Builds the final result from the parsed mounts and the optional shared-disk message, which is
  // appended last whatever the mounts gave.
  CheckResult checkResult(const Mounts& mounts, const std::string& option,
                          const std::optional<message>& dss) {
    std::vector<const GSMount*> xfs;
    for (const auto& [part, m] : mounts.Entries) {
      if (m.Type == "xfs") xfs.push_back(&m);
    }
    // Without XFS there is nothing to judge and the result starts as normal. Otherwise it starts
    // empty and the loop adds at least one message.
    CheckResult r = xfs.empty() ? NormalResult(name_) : CheckResult{name_, {}};
    for (const GSMount* m : xfs) {
      // Each mount that has the option adds an OK message whose text is the option name.
      if (m->Options.count(option) > 0) {
        r.Append({consts::kMsgLevelOK, option, ""});
        continue;
      }
      const std::string text =
          base::Sprintf("XFS filesystem on device %s is missing the recommended mount option '%s'.",
                        m->Partition, option);
      lg_->Error(text);
      r.Append({consts::kMsgLevelAbnormal, text, ""});
      // One finding is enough to make the item abnormal, so later mounts are not looked at. With
      // the option present, missing and missing on three mounts, the result holds one OK and one
      // abnormal message.
      break;
    }
    if (dss) r.Append(*dss);
    return r;
  }
};

// Compares the readahead of each block device with a lower bound and collects one warning, with
// its repair command, per device below it.
class BlockDevConfiguresChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    if (!inst_->ExecMixin->GetSudoExecutor(ctx)) return NoSudo(name_, *lg_);
    CheckResult r{name_, {}};
    try {
      for (const auto& disk : inst_->GetBlockDevices(ctx)) {
        const std::string out =
            inst_->ExecMixin
                ->SudoExecute(ctx,
                              base::Sprintf("if test -b %[1]s; then blockdev --getra %[1]s; fi",
                                            util::ShellQuote("/dev/" + disk)),
                              {executor::WithSudo(true)})
                .Stdout;
        // The command prints nothing when /dev has no block device of that name, so such a disk is
        // passed over.
        if (out.empty()) continue;
        const std::string dev = "/dev/" + disk;
        int64_t value = 0;
        try {
          value = base::Atoi(out);
        } catch (const std::exception& e) {
          // An unreadable number ends the whole item: the error replaces the warnings gathered for
          // earlier disks.
          return ErrResult(name_, e);
        }
        // A minimum, not an exact value: 256 is reported, while 16384 and 32768 pass.
        if (value >= kReadahead) continue;
        const std::string text =
            base::Sprintf("device(%s) readahead value=%d, expect %d.", dev, value, kReadahead);
        lg_->Warn(text);
        r.Append({consts::kMsgLevelWarning, text,
                  base::Sprintf("sudo blockdev --setra %d %s", kReadahead, util::ShellQuote(dev))});
      }
    } catch (const std::exception& e) {
      return Fail(e.what(), e);
    }
    // A result without messages would have an empty text, so the normal message is put in its
    // place.
    return r.Messages.empty() ? NormalResult(name_) : r;
  }
};

// A per-disk queue setting read from /sys/block/<disk>/queue.
class QueueParamChecker : public HostChecker {
 public:
  // The parameter is the file name under the queue directory; it is used for reading the values
  // and again for the repair commands.
  QueueParamChecker(std::string name, Inst inst, std::string param)
      : HostChecker(std::move(name), std::move(inst)), param_(std::move(param)) {}

 protected:
  // An empty optional means that reading failed and err has been filled, so the caller must return
  // err. An empty map is a different outcome: the command ran but gave no value.
  std::optional<std::map<std::string, std::string>> Collect(const base::Context& ctx,
                                                            CheckResult& err) {
    try {
      return collectDeviceQueueParamValues(ctx, *inst_, param_);
    } catch (const std::exception& e) {
      err = Fail(e.what(), e);
      return std::nullopt;
    }
  }
  std::string param_;
};

class LogicalBlockChecker : public QueueParamChecker {
 public:
  explicit LogicalBlockChecker(Inst inst)
      : QueueParamChecker("Check_Logical_Block", std::move(inst), "logical_block_size") {}
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    lg_->Debug("checking logical block size value");
    CheckResult err;
    const auto values = Collect(ctx, err);
    if (!values) return err;
    // Reached when the host lists no disks or none of them delivered a usable line.
    if (values->empty()) {
      return CheckResult{
          name_, {{consts::kMsgLevelWarning, "not find logical block file, please check it", ""}}};
    }
    CheckResult r{name_, {}};
    for (const auto& [disk, value] : *values) {
      // Compared as text, as the kernel prints it.
      if (!(value < expectValue_)) continue;
      r.Append(
          {consts::kMsgLevelWarning,
           base::Sprintf("device(%s) logical block size=%s, expect %s", disk, value, expectValue_),
           base::Sprintf("echo %s >> %s", expectValue_, QueueFile(disk, param_))});
    }
    lg_->Debug("successfully checked logical block size");
    return r.Messages.empty() ? NormalResult(name_) : r;
  }

 private:
  std::string expectValue_ = kLogicalBlock;
};

// Requires one exact queue depth on each disk that delivered a value and warns about any other.
class nrRequestCheker : public QueueParamChecker {
 public:
  explicit nrRequestCheker(Inst inst)
      : QueueParamChecker("Check_NR_Request", std::move(inst), "nr_requests") {}
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    CheckResult err;
    const auto values = Collect(ctx, err);
    if (!values) return err;
    if (values->empty()) {
      lg_->Warn("not found IO request file");
      return CheckResult{name_, {{consts::kMsgLevelWarning, "not found IO request file", ""}}};
    }
    CheckResult r{name_, {}};
    for (const auto& [disk, value] : *values) {
      // Compared for equality, so a deeper queue is reported just like a shallower one: 64 and
      // 1024 both give a warning.
      if (base::TrimSpace(value) == kNrRequests) continue;
      const std::string text =
          base::Sprintf("device(%s) 'IO Request'=%s, expect %s", disk, value, kNrRequests);
      lg_->Warn(text);
      r.Append({consts::kMsgLevelWarning, text,
                base::Sprintf("echo %s >> %s", kNrRequests, QueueFile(disk, param_))});
    }
    return r;
  }
};

class asyncIORequestChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption& option) override {
    int64_t servers = 0;
    if (option.cfg != nullptr) {
      for (const auto& s : option.cfg->DBServers) {
        // Other roles are not counted, because the size below is reckoned per database instance
        // that is primary or standby.
        if (s->Role == "primary" || s->Role == "standby") ++servers;
      }
    }
    // Without a configuration, or with no such server in it, the size is that for one server.
    const int64_t count = servers == 0 ? kAioPerServer : servers * kAioPerServer;
    const int64_t value = base::Atoi(Exec(ctx, "cat /proc/sys/fs/aio-max-nr"));
    if (value != 0) {
      lg_->Debugf("fs.aio-max-nr: %d", value);
      return NormalResult(name_);
    }
    const std::string text = "/proc/sys/fs/aio-max-nr is empty";
    lg_->Error(text);
    // The minimum wins up to 100 servers: 3 servers give 3145728, so 104857600 is written, while
    // 101 give 105906176, which is then used.
    return CheckResult{
        name_,
        {{consts::kMsgLevelAbnormal, text,
          base::Sprintf("echo %d >> /proc/sys/fs/aio-max-nr", std::max(count, kAioMinimum))}}};
  }
};

class ioConfigChecker : public HostChecker {
 public:
  using HostChecker::HostChecker;
  CheckResult DoCheck(const base::Context& ctx, const CheckOption&) override {
    std::shared_ptr<executor::Executor> sudo;
    try {
      // A failure to get the executor is treated like having none: the pointer stays null and the
      // check is skipped with a warning.
      sudo = inst_->ExecMixin->GetSudoExecutor(ctx);
    } catch (const std::exception&) {
    }
    if (!sudo) return NoSudo(name_, *lg_);
    std::shared_ptr<platform::Distro> d;
    try {
      d = inst_->GetDistro(ctx);
    } catch (const std::exception& e) {
      return Fail(e.what(), e);
    }
    // Vendor "debian" counts as normal without reading any scheduler.
    if (d->Vendor == "debian") return NormalResult(name_);
    return CheckIOSchedulers(ctx);
  }

 private:
  CheckResult CheckIOSchedulers(const base::Context& ctx) {
    CheckResult r{name_, {}};
    for (const auto& disk : inst_->GetBlockDevices(ctx)) {
      // The file holds the offered schedulers with the active one in brackets. From "none
      // [mq-deadline] kyber" the two splits below take "mq-deadline" as selected, and removing the
      // brackets gives the offered list "none mq-deadline kyber".
      const std::string out =
          inst_->ExecMixin
              ->SudoExecute(ctx, base::Sprintf("if test -f %[1]s; then cat %[1]s; fi",
                                               QueueFile(disk, "scheduler")))
              .Stdout;
      const auto open = base::Split(out, "[");
      // Text without exactly one bracketed name, including the empty output for a missing file,
      // says nothing about the choice, so the disk is skipped.
      if (open.size() != 2) continue;
      const auto close = base::Split(open[1], "]");
      if (close.size() != 2) continue;
      const std::string selected(base::TrimSpace(close[0]));
      const std::string offered(
          base::TrimSpace(base::ReplaceAll(base::ReplaceAll(out, "[", ""), "]", "")));
      // Multi-queue kernels call the scheduler "mq-deadline" and older ones "deadline", so the
      // expected name follows what the disk offers. For "noop [cfq] deadline" it is "deadline",
      // and "cfq" is reported.
      const std::string expected =
          base::Contains(offered, "mq-deadline") ? "mq-deadline" : "deadline";
      if (selected == expected) continue;
      const std::string text =
          base::Sprintf("device(%s) 'IO scheduler'='%s', expect '%s'", disk, selected, expected);
      lg_->Warn(text);
      r.Append({consts::kMsgLevelWarning, text,
                base::Sprintf("echo %s >> %s", expected, QueueFile(disk, "scheduler"))});
    }
    return r;
  }
};

}  // namespace

std::unique_ptr<Checker> newFileSystemConfigChecker(Inst inst) {
  return std::make_unique<fsConfigChecker>("Check_FileSystem_Configure", std::move(inst));
}
std::unique_ptr<Checker> newDiskConfigChecker(Inst inst) {
  return std::make_unique<DiskConfigChecker>("Check_Disk_Configure", std::move(inst));
}
std::unique_ptr<Checker> newBlockDevConfiguresChecker(Inst inst) {
  return std::make_unique<BlockDevConfiguresChecker>("Check_BlockDev_Configure", std::move(inst));
}
// The item name and the queue file are fixed in the class's own constructor, so the instance is
// all that is passed here.
std::unique_ptr<Checker> newLogicalBlockChecker(Inst inst) {
  return std::make_unique<LogicalBlockChecker>(std::move(inst));
}
std::unique_ptr<Checker> newNrRequestChecker(Inst inst) {
  return std::make_unique<nrRequestCheker>(std::move(inst));
}
std::unique_ptr<Checker> newAsyncIORequestChecker(Inst inst) {
  return std::make_unique<asyncIORequestChecker>("Check_Asynchronous_IO_Request", std::move(inst));
}
std::unique_ptr<Checker> newIoConfigChecker(Inst inst) {
  return std::make_unique<ioConfigChecker>("Check_IO_Configure", std::move(inst));
}

}  // namespace zuvak::oschecker
