/*
 * Puts the davido image on database hosts or on this machine. The install functions upload a local
 * image file as the instance's database user. Manager writes the embedded bytes instead: Deliver
 * validates the option, which also loads the cluster model, and then writes either to the chosen
 * instances or to a local file. When the login is not the database user's, PlaceDavido inspects
 * the directory chain on the host and ChooseWriter decides from it who may write.
 */
#include "deploy/gen_davido.h"

#include <sys/utsname.h>

#include <algorithm>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/run_each.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/embed.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/executor/executor.h"
#include "remote/platform/distro.h"
#include "remote/task/file_tasks.h"
#include "topology/metadata.h"

namespace zuvak::install {

using i18n::T;

std::string DavidoImagePath(std::string_view arch) {
  std::string path = embed::GetDAVIDOPath(arch);
  // A build carries the images it could make: the build machine's and, in release builds, the
  // cross-built ones.
  if (!embed::Exists(path)) {
    throw base::Error(base::Sprintf(T("davido not support arch '%s'"), arch));
  }
  return path;
}

std::string DavidoTarget(const clusterinfo::Instance& inst) {
  return inst.DBServer->ToolDir + "/zuvak_tool/bin/davido";
}

void DeliverDavidoToInstance(const base::Context& ctx, clusterinfo::Instance& inst,
                             const std::string& image_path) {
  const std::string target = DavidoTarget(inst);
  // A copy that is running cannot be overwritten in place; a new file can replace it.
  inst.ExecMixin->UserUpload(ctx, image_path, target, {executor::WithDeleteIfExists(true)});
  // Follows the upload because the mode is set on the new file; the quoting keeps a path with
  // blanks in one piece.
  inst.ExecMixin->UserExecute(ctx, base::Sprintf("chmod 700 %s", util::ShellQuote(target)));
}

}  // namespace zuvak::install

namespace zuvak::genzuvakc {

using i18n::T;

namespace {

const std::vector<std::string> kArchs = {"x86_64", "arm64"};

// Octal masks, matching the mode digits that stat prints: write permission for group and others,
// and below it the sticky bit.
constexpr uint32_t kSharedBits = 022;
constexpr uint32_t kSticky = 01000;

// Sticky makes up for shared write permission because other users then cannot rename or remove
// entries they do not own. Root's 755 and 1777 pass, root's 775 does not.
bool RootAlone(const PathStat& s) {
  return s.uid == 0 && ((s.mode & kSharedBits) == 0 || (s.mode & kSticky) != 0);
}

// Reads a decimal uid and an octal mode, so "0 1777" gives uid 0 and mode 01777. The end checks
// refuse trailing characters such as 12x, which stoul would accept.
std::optional<PathStat> ParseStat(std::string_view line) {
  const auto f = base::Fields(line);
  if (f.size() != 2) return std::nullopt;
  PathStat s;
  try {
    size_t end = 0;
    s.uid = static_cast<uint32_t>(std::stoul(f[0], &end, 10));
    if (end != f[0].size()) return std::nullopt;
    s.mode = static_cast<uint32_t>(std::stoul(f[1], &end, 8));
    if (end != f[1].size()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return s;
}

}  // namespace

std::string ChooseWriter(const std::string& dir, const std::vector<PathStat>& dirs,
                         const std::optional<PathStat>& existing, uint32_t owner_uid,
                         const std::string& owner) {
  if (dirs.empty()) throw base::Error(base::Sprintf("no directory %s", dir));
  // The earlier file matters only if dir itself is shared. With owner uid 1000, a root-owned 1777
  // dir holding a file of uid 1001 fails here, and then fails the ownership test below as well.
  const bool root_alone = std::all_of(dirs.begin(), dirs.end(), RootAlone) &&
                          (!existing || existing->uid == 0 || existing->uid == owner_uid ||
                           (dirs[0].mode & kSharedBits) == 0);
  if (root_alone) return "root";
  if (dirs[0].uid == owner_uid) return owner;
  throw base::Error(base::Sprintf(
      T("refuse to write davido into %[1]s for %[2]s: it is neither %[2]s's nor a directory that "
        "nobody but root can change, with every directory above it"),
      dir, owner));
}

// Collects all facts with one remote command. Sprintf turns each %% into %, so the shell sees
// ${d%/}, which strips the slash of the root directory and avoids //davido.
Placement PlaceDavido(const base::Context& ctx, executor::Executor& exec, const std::string& dir,
                      const std::string& owner) {
  // The path without links; the owner's id; the earlier file, if any ("-" for none); each
  // directory from there up to "/"; the path again, closed by "/" so that no blank is trimmed.
  const std::string out =
      exec.ExecCommand(
              ctx,
              base::Sprintf(
                  "d=$(readlink -f -- %[1]s); if [ ! -d \"$d\" ]; then echo %[3]s >&2; exit 1; fi; "
                  "id -u -- %[2]s && { stat -c "
                  "'%%u %%a' -- \"${d%%/}/davido\" 2>/dev/null || echo -; } && p=$d && while "
                  "stat -c '%%u %%a' -- \"$p\" && [ \"$p\" != / ]; do p=$(dirname -- \"$p\"); "
                  "done && printf '%%s/\\n' \"$d\"",
                  util::ShellQuote(dir), util::ShellQuote(owner),
                  util::ShellQuote(dir + ": no such directory")),
              {executor::WithSudo(true)})
          .Stdout;
  // For /data/tool owned by uid 1000 with no earlier file, the lines could be: 1000, -, 1000 700,
  // 0 755, 0 755, /data/tool/.
  auto lines = base::Split(out, "\n");
  const auto unreadable = [&] {
    return base::Error(base::Sprintf(T("cannot read the directory %s on %s: %s"), dir, exec.Host(),
                                     base::Quote(out)));
  };
  // The least possible answer is the id, the earlier file, one directory and the path.
  if (lines.size() < 4) throw unreadable();
  // The id line has no mode, so a 0 is appended to satisfy ParseStat; only the uid is used.
  const auto owner_uid = ParseStat(lines[0] + " 0");
  std::optional<PathStat> existing;
  if (lines[1] != "-") {
    existing = ParseStat(lines[1]);
    if (!existing) throw unreadable();
  }
  std::vector<PathStat> dirs;
  size_t i = 2;
  for (; i < lines.size(); ++i) {
    const auto s = ParseStat(lines[i]);
    // The first line that is not a uid and mode starts the path. A path begins with a slash, so it
    // cannot be taken for a directory entry.
    if (!s) break;
    dirs.push_back(*s);
  }
  std::string path;
  // A path that contains line feeds was split into several lines. Joining them again lets the
  // control character check below refuse it.
  for (size_t j = i; j < lines.size(); ++j) path += (j == i ? "" : "\n") + lines[j];
  if (!owner_uid || dirs.empty() || !path.ends_with("/") || base::HasControlChar(path)) {
    throw unreadable();
  }
  // Drops the closing slash added by the command: /data/tool/ becomes /data/tool, and // becomes /
  // for the root directory.
  path.pop_back();
  return {ChooseWriter(dir, dirs, existing, owner_uid->uid, owner),
          base::path::Join(path, "davido")};
}

void Option::Validate() const {
  if (!ClusterName.empty()) {
    metadata::CheckClusterName(ClusterName);
    if (!metadata::Exist(ClusterName)) throw errx::ErrClusterNotExist.WithArgs(ClusterName);
  }
  // Applies to an architecture given by the user. One detected on a host or on this machine is
  // judged by DavidoImagePath alone.
  if (!Arch.empty() && std::find(kArchs.begin(), kArchs.end(), Arch) == kArchs.end()) {
    throw base::Error(base::Sprintf(T("arch only support %v"), kArchs));
  }
}

Manager::Manager(Option opt) : opt_(std::move(opt)) {}
// Defined here because the header only declares ClusterInfo, and destroying the unique_ptr needs
// the complete type.
Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(Option opt) {
  return std::make_unique<Manager>(std::move(opt));
}

// cinfo_ stays null when no cluster is named; deliverCluster relies on it having been set here.
void Manager::Validate(const base::Context& ctx) {
  opt_.Validate();
  if (opt_.ClusterName.empty()) return;
  auto cfg = metadata::GetClusterConfig(opt_.ClusterName);
  cinfo_ = clusterinfo::NewClusterInfo(ctx, &cfg, {clusterinfo::WithSaveConfig(false)});
}

void Manager::Deliver(const base::Context& ctx) {
  Validate(ctx);
  if (opt_.ClusterName.empty()) {
    deliverLocal();
  } else {
    deliverCluster(ctx);
  }
}

// Resolves all requested hosts before the first write, so one unknown address stops the delivery
// with no host changed.
void Manager::deliverCluster(const base::Context& ctx) {
  clusterinfo::InstanceList targets;
  for (const auto& host : opt_.Hosts) {
    auto inst = cinfo_->GetInstanceByIP(host);
    if (!inst) throw errx::ErrHostNotInCluster.WithArgs(host);
    targets.push_back(std::move(inst));
  }
  if (opt_.Hosts.empty()) targets = cinfo_->DBInsts();

  base::RunEach(ctx, targets, base::Failures::kAll,
                [this](const base::Context& c, const std::shared_ptr<clusterinfo::Instance>& inst) {
                  const std::string dir = opt_.OutputDir.empty()
                                              ? inst->DBServer->ToolDir + "/zuvak_tool/bin"
                                              : opt_.OutputDir;
                  auto& mixin = *inst->ExecMixin;
                  auto exec = mixin.DBUserExec ? mixin.DBUserExec : mixin.GetSudoExecutor(c);
                  deliverTask(c, std::move(exec), dir, inst->DBServer->User);
                });
}

void Manager::deliverTask(const base::Context& ctx, std::shared_ptr<executor::Executor> exec,
                          const std::string& dir, const std::string& owner) {
  // Detection runs per host, so a cluster of mixed processors gets matching images, while a given
  // Arch applies to all targets.
  const std::string arch = opt_.Arch.empty() ? platform::GetDistro(ctx, *exec)->Arch : opt_.Arch;
  const std::string_view image = embed::Read(install::DavidoImagePath(arch));
  // A login of the database user writes as that user; a sudo identity as root where only root
  // controls the directory, else as the user in a directory of theirs.
  const Placement place = exec->User() == owner ? Placement{owner, dir + "/davido"}
                                                : PlaceDavido(ctx, *exec, dir, owner);
  auto write = task::NewTaskWrite(std::string(image), place.path, place.writer, "755", false);
  // The task runs through this executor, so it must be set before Execute.
  write->SetExecutor(exec);
  write->Execute(ctx, *logger::Default());
}

void Manager::deliverLocal() {
  std::string arch = opt_.Arch;
  // A given Arch skips the system check too, so an image for another machine can be written from
  // any system this runs on.
  if (arch.empty()) {
    // This machine's own architecture: the image the program carries.
    struct utsname un {};
    ::uname(&un);
    if (base::ToLower(un.sysname) != "linux") {
      throw base::Error(base::Sprintf(T("davido not support os '%s'"), base::ToLower(un.sysname)));
    }
    arch = un.machine;
  }
  const std::string_view image = embed::Read(install::DavidoImagePath(arch));
  // Without an output directory the file goes to the current directory.
  const std::string path = opt_.OutputDir.empty() ? "davido" : opt_.OutputDir + "/davido";
  // A new file renamed into place: a link there is not written through, and a copy that is
  // running (or linked elsewhere) is not cut short.
  file::ReplaceWithData(path, image, 0777);
}

}  // namespace zuvak::genzuvakc
