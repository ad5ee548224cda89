/*
 * Works out what an installation archive contains, pulls single components out of it and tries
 * them on a remote node. ParseInstallationPkg lists the archive and treats it as a collection of
 * inner packages or as one component, which decides how the names, the depth and later extractions
 * are handled. If there is a kernel package, its database type and version are read and, for a
 * collection, its checksum is compared. The filled record then serves the extract and validate
 * methods, which take names and paths from it. Unpacking happens in temporary directories, local
 * and remote, that guards remove. ToJSON and FromJSON carry the record across as text.
 */
#include "deploy/installation_pkg.h"

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/archive.h"
#include "core/dbversion_json.h"
#include "core/file.h"
#include "core/fsutil.h"
#include "core/logger.h"
#include "core/util.h"
#include "remote/task/chain.h"
#include "remote/task/file_tasks.h"

namespace zuvak::install {
namespace {

using nlohmann::ordered_json;

// Throws for a product that the table does not hold.
platform::DBType TypeOf(const std::string& product) {
  return platform::GetSupportDBTypes().at(product);
}

// Archives may list the same member as "./a" or "a"; one leading "./" is dropped so that both
// compare alike.
std::string TrimDotSlash(std::string name) {
  if (name.starts_with("./")) name.erase(0, 2);
  return name;
}

// The record's names from a collection's listing; throws without a kernel member.
void parseAllPkgFiles(InstallationPkg& pkg, const std::vector<std::string>& members) {
  for (const auto& raw : members) {
    // Checksum files must be passed over first: their names can contain the same parts as the
    // packages they belong to.
    if (raw.ends_with(".sha256") || raw.ends_with("/")) continue;
    const std::string name = TrimDotSlash(raw);
    const std::string base_name = base::path::Base(name);
    // The 16 and 32 variants do not end in "-64bit.tar.gz", so they fall through to their own
    // branches below.
    if (name.ends_with("-64bit.tar.gz") || name.ends_with(".tar.bz2")) {
      pkg.KernelPkgName = base_name;
      const auto parts = base::Split(name, "/");
      // The kernel package's place sets depth and prefix for the collection:
      // "./pkg/x-64bit.tar.gz" is trimmed to two parts, giving depth 1 and prefix "pkg". At the
      // top level they are 0 and empty.
      pkg.PkgDepth = static_cast<int>(parts.size()) - 1;
      pkg.PrefixDir = base::Join(std::span(parts.data(), parts.size() - 1), "/");
    } else if (name.ends_with("-64bit-16.tar.gz")) {
      pkg.Bs16KernelPkgName = base_name;
    } else if (name.ends_with("-64bit-32.tar.gz")) {
      pkg.Bs32KernelPkgName = base_name;
    } else if (name.find("om.tar") != std::string::npos) {
      pkg.OmPkgName = base_name;
    } else if (name.find("cm.tar") != std::string::npos) {
      pkg.CmPkgName = base_name;
    } else if (name.find("tools.tar") != std::string::npos) {
      pkg.ToolsPkgName = base_name;
    } else if (name.find("upgrade_sql") != std::string::npos) {
      pkg.UpgradeSQLName = base_name;
    } else {
      logger::Debugf("skip file %v", raw);
    }
  }
  if (pkg.KernelPkgName.empty()) {
    throw base::Error("invalid package: not found kernel package from installation package");
  }
}

// Recognises a single component by the tool it ships. The first known tool decides, and the field
// for that component gets the name of the package file itself, as there is no inner archive.
void parseComponetPkgFiles(InstallationPkg& pkg, const std::vector<std::string>& members) {
  const std::string own = base::path::Base(pkg.PkgPath);
  for (const auto& raw : members) {
    if (raw.ends_with("/")) continue;
    const std::string name = TrimDotSlash(raw);
    const std::string tool = base::path::Base(name);
    std::string* field = tool == "gs_ctl"   ? &pkg.KernelPkgName
                         : tool == "cm_ctl" ? &pkg.CmPkgName
                         : tool == "gs_om"  ? &pkg.OmPkgName
                                            : nullptr;
    if (field == nullptr) continue;
    *field = own;
    // Leaves out the tool and its directory, so what remains is the number of leading directories:
    // "app/bin/gs_ctl" has three parts and gives 1, "bin/gs_ctl" gives 0.
    pkg.PkgDepth = static_cast<int>(base::Split(name, "/").size()) - 2;
    return;
  }
  throw base::Error(base::Sprintf("unrecognized package: %s", pkg.PkgPath));
}

// Looks for a member whose base name is the binary of a supported product. Without a match, or if
// the archive cannot be listed, pkg.Type keeps the default the caller put there.
void detectDBType(InstallationPkg& pkg, const std::string& kernel) {
  logger::Debugf("detect db type");
  std::vector<std::string> members;
  try {
    members = util::ListArchive(kernel);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& m : members) {
    const std::string name = base::path::Base(TrimDotSlash(m));
    for (const auto& [product, type] : platform::GetSupportDBTypes()) {
      if (name == type.BinaryName) {
        pkg.Type = type;
        return;
      }
    }
  }
}

// Takes the first member named version.cfg, at whatever depth, and throws if there is none.
dbversion::VersionCfg parseVersionCfgFromKernelPkg(const std::string& kernel) {
  logger::Debugf("parser version.cfg from kernel package: %s", kernel);
  for (const auto& m : util::ListArchive(kernel)) {
    if (base::path::Base(TrimDotSlash(m)) != "version.cfg") continue;
    const std::string dir = file::TempDir();
    file::RemoveOnExit remove(dir);
    // The member is requested by the name the archive lists, "./" included, while the local path
    // below uses the trimmed name.
    util::Untar(kernel, dir, {m});
    const std::string local = base::path::Join(dir, TrimDotSlash(m));
    if (!file::IsFile(local)) {
      throw base::Error(base::Sprintf("not found local %s after extracted", local));
    }
    // The content is read and parsed before the guard deletes the directory.
    return dbversion::ParseFromVersionCfg(file::ReadContent(local));
  }
  throw base::Error("not found version.cfg file");
}

// Compares the kernel package with the checksum file stored beside it in the collection and throws
// on a difference. A missing checksum file is not an error.
void validateDBPkgSha256(const InstallationPkg& pkg) {
  auto parts = base::Split(pkg.KernelPkgName, ".");
  // Drops the last two dot-separated parts: "x-1.2-64bit.tar.gz" splits into five, no, four parts
  // and becomes "x-1.2-64bit", to which ".sha256" is added.
  parts.resize(parts.size() >= 2 ? parts.size() - 2 : 0);
  const std::string sha_name = base::Join(parts, ".") + ".sha256";
  const std::string dir = file::TempDir();
  file::RemoveOnExit remove(dir);
  const std::string kernel_member = pkg.JoinPrefixDir(pkg.KernelPkgName);
  const std::string sha_member = pkg.JoinPrefixDir(sha_name);
  util::Untar(pkg.PkgPath, dir, {kernel_member, sha_member});
  const std::string kernel = base::path::Join(dir, kernel_member);
  const std::string sha = base::path::Join(dir, sha_member);
  if (!file::IsFile(kernel) || !file::IsFile(sha)) {
    logger::Debugf("not found sha256 file after extracted, skip");
    return;
  }
  std::string actual;
  try {
    actual = util::CalcFileSha256(kernel);
  } catch (const std::exception&) {
    base::Wrap(base::Sprintf("calculate %s sha256", pkg.KernelPkgName));
  }
  std::string text;
  try {
    text = file::ReadContent(sha);
  } catch (const std::exception&) {
    base::Wrap(base::Sprintf("read %s", sha_name));
  }
  const auto fields = base::Fields(base::TrimSpace(text));
  // Takes the first field, since a checksum line may also carry the file name: "ab12  x.tar.gz"
  // gives "ab12". An empty file gives an empty string, which matches no digest and so fails.
  const std::string expect = fields.empty() ? "" : std::string(base::TrimSpace(fields[0]));
  if (expect != actual) {
    logger::Infof(
        "the sha256 value of %q is different from sha256 file content\nexpect: %s\nactual: %s",
        pkg.KernelPkgName, expect, actual);
    throw base::Error(base::Sprintf("the sha256 value of %q is different from sha256 file content",
                                    pkg.KernelPkgName));
  }
}

// Prefers the database user's executor and falls back to the sudo one. node.ExecMixin must be set.
std::shared_ptr<executor::Executor> NodeExecutor(const clusterinfo::LogicNode& node) {
  const auto& m = *node.ExecMixin;
  return m.DBUserExec ? m.DBUserExec : m.SudoExec;
}

// Removes a remote directory on every way out, on a context nothing cancels.
class RemoteDirGuard {
 public:
  // Holds a share of the executor, so the connection object is still there when the destructor
  // needs it. Create the guard once the directory exists.
  RemoteDirGuard(std::shared_ptr<executor::Executor> exec, std::string dir)
      : exec_(std::move(exec)), dir_(std::move(dir)) {}
  ~RemoteDirGuard() {
    try {
      // Failures are swallowed because an exception leaving a destructor would end the process,
      // and this may run while another one is unwinding.
      exec_->ExecCommand(base::Context(), base::Sprintf("rm -rf %s", util::ShellQuote(dir_)));
    } catch (const std::exception&) {
    }
  }
  RemoteDirGuard(const RemoteDirGuard&) = delete;
  RemoteDirGuard& operator=(const RemoteDirGuard&) = delete;

 private:
  std::shared_ptr<executor::Executor> exec_;
  std::string dir_;
};

}  // namespace

// With prefix "pkg", "k.tar.gz" becomes "pkg/k.tar.gz"; without a prefix the name stays bare and
// gets no leading slash.
std::string InstallationPkg::JoinPrefixDir(const std::string& name) const {
  return PrefixDir.empty() ? name : PrefixDir + "/" + name;
}

// Puts the package of one component into dir and returns its path. From a collection the inner
// archive is unpacked; a single-component package is itself the wanted archive and is copied.
std::string InstallationPkg::extractComponetPkg(const std::string& dir,
                                                const std::string& component) const {
  const std::string* name = component == "kernel" ? &KernelPkgName
                            : component == "cm"   ? &CmPkgName
                            : component == "om"   ? &OmPkgName
                                                  : nullptr;
  if (name == nullptr) {
    throw base::Error(base::Sprintf("not support extract %q component inner package", component));
  }
  if (IsCollection) {
    const std::string member = JoinPrefixDir(*name);
    util::Untar(PkgPath, dir, {member});
    return base::path::Join(dir, member);
  }
  const std::string out = base::path::Join(dir, *name);
  file::CopyFile(PkgPath, out, 0777);
  return out;
}

std::string InstallationPkg::ExtractKernelPkg(const std::string& dir) const {
  return extractComponetPkg(dir, "kernel");
}
std::string InstallationPkg::ExtractCMPkg(const std::string& dir) const {
  return extractComponetPkg(dir, "cm");
}

// Extracts the component locally, uploads it and lets ValidateRemotePkg run cmd against it. Both
// guards live until that call has returned, so the tarball is there throughout, and both
// directories go even if a step throws.
std::string InstallationPkg::validateComponentPkg(const base::Context& ctx,
                                                  const std::string& component,
                                                  const clusterinfo::LogicNode& node,
                                                  const std::string& cmd) const {
  const std::string local_dir = file::TempDir();
  file::RemoveOnExit remove(local_dir);
  const std::string local = extractComponetPkg(local_dir, component);
  auto exec = NodeExecutor(node);
  const std::string remote_dir = exec->MakeTempDir(ctx);
  RemoteDirGuard remove_remote(exec, remote_dir);
  // The local path may include the collection's prefix directory, which does not exist remotely;
  // the base name avoids it.
  const std::string remote = base::path::Join(remote_dir, base::path::Base(local));
  exec->Upload(ctx, local, remote);
  return ValidateRemotePkg(ctx, node, remote, PkgDepth, cmd);
}

std::string InstallationPkg::ValidateKernelPkg(const base::Context& ctx,
                                               const clusterinfo::LogicNode& node,
                                               const std::string& cmd) const {
  return validateComponentPkg(ctx, "kernel", node, cmd);
}
std::string InstallationPkg::ValidateCMPkg(const base::Context& ctx,
                                           const clusterinfo::LogicNode& node,
                                           const std::string& cmd) const {
  return validateComponentPkg(ctx, "cm", node, cmd);
}

// Unpacks a tarball already on the node into a fresh directory, runs cmd with that directory's lib
// and bin first in the search paths, and returns its standard output. The tarball itself is left
// to the caller.
std::string ValidateRemotePkg(const base::Context& ctx, const clusterinfo::LogicNode& node,
                              const std::string& tarball, int depth, const std::string& cmd) {
  auto exec = NodeExecutor(node);
  const std::string dir = exec->MakeTempDir(ctx);
  RemoteDirGuard remove(exec, dir);
  std::string app_dir;
  if (node.DBInst && node.DBInst->DBServer) app_dir = node.DBInst->DBServer->AppDir;
  // The unpacked libraries come ahead of those in the node's application directory, so the package
  // under test is the one that gets loaded. The paths are quoted, while cmd is shell text and goes
  // in as it is.
  const std::string line =
      base::Sprintf("export LD_LIBRARY_PATH=%s:%s:$LD_LIBRARY_PATH; export PATH=%s:$PATH; %s",
                    util::ShellQuote(base::path::Join(dir, "lib")),
                    util::ShellQuote(base::path::Join(app_dir, "lib")),
                    util::ShellQuote(base::path::Join(dir, "bin")), cmd);
  std::string output;
  task::UntarOption untar;
  // Strips the leading directories so that lib and bin land directly in dir: with depth 1,
  // "app/bin/gs_ctl" becomes "bin/gs_ctl".
  untar.SkipComponents = depth;
  untar.Overwrite = true;
  auto chain = task::NewChain("validate-remote-pkg", exec);
  // The function captures locals by reference, so the chain has to run before this method returns;
  // output is filled during Run.
  chain->Untar(tarball, dir, &untar).Function(cmd, [&](const base::Context& c, logger::Logger&) {
    output = exec->ExecCommand(c, line).Stdout;
  });
  chain->Run(ctx);
  return output;
}

// Builds the record in order: member names first, then type and version from the kernel package,
// then the checksum. skip_checksum leaves out the last step alone.
InstallationPkg ParseInstallationPkg(const std::string& path, bool skip_checksum) {
  InstallationPkg pkg;
  // The default type, kept when detectDBType finds no known binary.
  pkg.Type = TypeOf("VyxDB");
  pkg.PkgPath = path;
  const auto members = util::ListArchive(path);
  for (const auto& m : members) {
    // One inner compressed archive is enough to treat the whole file as a collection.
    if (m.ends_with(".tar.gz") || m.ends_with(".tar.bz2")) {
      pkg.IsCollection = true;
      break;
    }
  }
  if (pkg.IsCollection) {
    parseAllPkgFiles(pkg, members);
  } else {
    if (members.empty()) throw base::Error(base::Sprintf("unrecognized package: %s", path));
    parseComponetPkgFiles(pkg, members);
  }
  // A package with just cm or om has no kernel to inspect, so its type stays the default and
  // VerCfg is left unset.
  if (pkg.KernelPkgName.empty()) return pkg;

  std::string kernel = path;
  // Stays empty for a single package, whose own path is read directly without a temporary copy.
  std::string dir;
  if (pkg.IsCollection) {
    dir = file::TempDir();
    kernel = pkg.ExtractKernelPkg(dir);
  }
  file::RemoveOnExit remove(dir);
  detectDBType(pkg, kernel);
  pkg.VerCfg = parseVersionCfgFromKernelPkg(kernel);
  if (pkg.IsCollection && !skip_checksum) validateDBPkgSha256(pkg);
  return pkg;
}

// The keys must stay in step with FromJSON, which replaces a missing one by a default in most
// cases and so would not report a renamed key.
std::string InstallationPkg::ToJSON() const {
  ordered_json versions = ordered_json::array();
  for (const auto& v : Type.Versions) {
    versions.push_back({{"Version", v.Version}, {"Number", v.Number}, {"Release", v.Release}});
  }
  ordered_json j;
  j["type"] = {{"product_name", Type.ProductName}, {"versions", versions}};
  j["prefix_dir"] = PrefixDir;
  j["kernel_pkg_name"] = KernelPkgName;
  j["bs16_kernel_pkg_name"] = Bs16KernelPkgName;
  j["bs32_kernel_pkg_name"] = Bs32KernelPkgName;
  j["om_pkg_name"] = OmPkgName;
  j["cm_pkg_name"] = CmPkgName;
  j["upgrade_sql_name"] = UpgradeSQLName;
  j["tools_pkg_name"] = ToolsPkgName;
  // An unset version is written as null, which FromJSON reads back as unset.
  j["ver_cfg"] = VerCfg ? ordered_json(*VerCfg) : ordered_json(nullptr);
  j["pkg_depth"] = PkgDepth;
  j["is_collection"] = IsCollection;
  j["pkg_path"] = PkgPath;
  return j.dump();
}

// Text that is not JSON, or lacks "type", throws; the other absent keys give empty strings, 0 or
// false.
InstallationPkg InstallationPkg::FromJSON(const std::string& text) {
  const ordered_json j = ordered_json::parse(text);
  InstallationPkg pkg;
  const auto& type = j.at("type");
  pkg.Type.ProductName = type.value("product_name", "");
  // The binary name is not stored: the product's entry knows it.
  const auto types = platform::GetSupportDBTypes();
  // A product missing from the table leaves the binary name empty and does not fail the read.
  if (auto it = types.find(pkg.Type.ProductName); it != types.end()) {
    pkg.Type.BinaryName = it->second.BinaryName;
  }
  if (type.contains("versions") && type.at("versions").is_array()) {
    for (const auto& v : type.at("versions")) {
      pkg.Type.Versions.push_back(
          {v.value("Version", ""), v.value("Number", ""), v.value("Release", "")});
    }
  }
  pkg.PrefixDir = j.value("prefix_dir", "");
  pkg.KernelPkgName = j.value("kernel_pkg_name", "");
  pkg.Bs16KernelPkgName = j.value("bs16_kernel_pkg_name", "");
  pkg.Bs32KernelPkgName = j.value("bs32_kernel_pkg_name", "");
  pkg.OmPkgName = j.value("om_pkg_name", "");
  pkg.CmPkgName = j.value("cm_pkg_name", "");
  pkg.UpgradeSQLName = j.value("upgrade_sql_name", "");
  pkg.ToolsPkgName = j.value("tools_pkg_name", "");
  if (j.contains("ver_cfg") && !j.at("ver_cfg").is_null()) {
    pkg.VerCfg = j.at("ver_cfg").get<dbversion::VersionCfg>();
  }
  pkg.PkgDepth = j.value("pkg_depth", 0);
  pkg.IsCollection = j.value("is_collection", false);
  pkg.PkgPath = j.value("pkg_path", "");
  return pkg;
}

}  // namespace zuvak::install
