/*
 * Runs diagnostic commands on a cluster's logic nodes in parallel and packs the answers into one
 * compressed archive. Collect starts a task per logic node; collectNode fills a record of its own
 * and stores it in node_results_ under mu_. After the tasks have ended, dump has gatherResults
 * join those records with the redacted topology and the database version, and Result::Dump turns
 * the whole into YAML. That text goes through a temporary file into the archive, next to a
 * redacted copy of the topology file if one was given. The order matters: gatherResults reads
 * node_results_ without the lock, so it must not run before the tasks are done.
 */
#include "check/collect.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/time.h"
#include "cluster/clusterinfo.h"
#include "core/archive.h"
#include "core/env.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/version.h"
#include "remote/executor/executor.h"
#include "topology/codec.h"
#include "topology/metadata.h"
#include "topology/yaml/emit.h"
#include "topology/yaml/parse.h"

namespace zuvak::collect {

// The first package manager found answers, and the later ones are not asked. Each of those
// branches ends in grep, so the script exits with status 1 when nothing matches, and
// collectNodeThirds relies on that. The last branch exits with 0, so its message comes back as an
// ordinary entry of the list.
const char* const kThirdsScript =
    "filter='(numactl|bison|readline|flex)'\n"
    "if command -v rpm >/dev/null 2>&1; then rpm -qa | grep -E \"$filter\"\n"
    "elif command -v yum >/dev/null 2>&1; then yum list installed | grep -E \"$filter\"\n"
    "elif command -v dpkg >/dev/null 2>&1; then dpkg -l | grep -E \"$filter\"\n"
    "elif command -v apt >/dev/null 2>&1; then apt list --installed | grep -E \"$filter\"\n"
    "elif command -v apt-get >/dev/null 2>&1; then apt-get list --installed | grep -E \"$filter\"\n"
    "else echo 'not found package manager in [rpm, yum, dpkg, apt]'; fi";

namespace {

using clusterinfo::LogicNode;

// Assigning $1 to itself makes awk rebuild the line with single spaces and without the leading
// tab. As awk ends the pipeline, a grep without matches does not by itself make the command fail.
constexpr char kSoLibsCmd[] =
    "ldconfig -p | grep -E '(libaio.so|libreadline.so|libc.so|libcrypt.so)' | awk '$1=$1'";

// Hands back standard output alone, so a command whose answer comes on standard error has to
// redirect it. A failing command throws, which is why most commands here end in "|| true": a
// missing tool then costs one field and not the whole run.
std::string Run(const base::Context& ctx, LogicNode& node, const std::string& cmd) {
  return node.ExecMixin->ExecCommand(ctx, cmd).Stdout;
}

// Each block runs its commands in field order (braced initialisers evaluate left to right) and
// stops at the first that fails.
OSData collectNodeOSData(const base::Context& ctx, LogicNode& node) {
  // The commands must stay in the order of OSData's fields, since nothing but position ties them
  // together. ssh -V prints its version on standard error, hence the 2>&1. The last command has no
  // else branch: without the file it prints nothing and still exits with 0, which leaves KyInfo
  // empty.
  return {Run(ctx, node,
              "if test -f /etc/os-release; then cat /etc/os-release; else echo "
              "'/etc/os-release not exist'; fi"),
          Run(ctx, node, "getconf GNU_LIBC_VERSION 2>&1 || true"),
          Run(ctx, node, "if command -v python3; then python3 -V; else echo 'not fount'; fi"),
          Run(ctx, node, "ssh -V 2>&1|| true"),
          Run(ctx, node, "if test -f /etc/.kyinfo; then cat /etc/.kyinfo; fi")};
}

std::vector<std::string> collectNodeSoLibs(const base::Context& ctx, LogicNode& node) {
  return base::Split(Run(ctx, node, kSoLibsCmd), "\n");
}

// The packages are optional, so an empty list is a valid answer here.
std::vector<std::string> collectNodeThirds(const base::Context& ctx, LogicNode& node) {
  try {
    return base::Split(Run(ctx, node, kThirdsScript), "\n");
  } catch (...) {
    // grep's status 1: the host has none of the packages, which is a finding, not a failure.
    if (executor::ExitStatusOf(std::current_exception()) == 1) return {};
    // Other failures, such as a lost connection, go on to collectNode, which adds the node's name
    // and lets the run fail.
    throw;
  }
}

// Positional like the OS block: Bit, Load, Profile. The three fields taken from /proc/loadavg are
// the averages over 1, 5 and 15 minutes.
CPUData collectNodeCPUData(const base::Context& ctx, LogicNode& node) {
  return {Run(ctx, node, "getconf LONG_BIT || true"),
          Run(ctx, node, "cat /proc/loadavg | awk '{print $1,$2,$3}' || true"),
          Run(ctx, node, "cat /proc/cpuinfo || true")};
}

MemData collectNodeMemData(const base::Context& ctx, LogicNode& node) {
  return {Run(ctx, node, "free -h || true"), Run(ctx, node, "cat /proc/meminfo || true")};
}

DiskData collectNodeDiskData(const base::Context& ctx, LogicNode& node) {
  return {Run(ctx, node, "df -h || true"), Run(ctx, node, "cat /proc/diskstats || true")};
}

IPCData collectNodeIPCData(const base::Context& ctx, LogicNode& node) {
  return {Run(ctx, node, "ipcs -au || true"), Run(ctx, node, "ipcs -l || true")};
}

// Outputs of several lines stay readable as blocks.
yaml::Node Text(const std::string& s) {
  yaml::Node n = yaml::Node::Text(s);
  n.literal = true;
  return n;
}

yaml::Node TextList(const std::vector<std::string>& items) {
  yaml::Node seq = yaml::Node::Sequence();
  for (const auto& s : items) seq.Push(Text(s));
  return seq;
}

yaml::Node Mapping(std::initializer_list<std::pair<const char*, yaml::Node>> entries) {
  yaml::Node m = yaml::Node::Mapping();
  for (const auto& [k, v] : entries) m.Add(k, v);
  return m;
}

// The platform record declares no keys of its own: its field names in lower case.
yaml::Node DistroNode(const platform::Distro& d) {
  return Mapping({{"cpubit", yaml::Node::Raw(std::to_string(d.CPUBit))},
                  {"arch", Text(d.Arch)},
                  {"vendor", Text(d.Vendor)},
                  {"idlikes", TextList(d.IDLikes)},
                  {"prettyname", Text(d.PrettyName)},
                  {"version", Text(d.Version)},
                  {"minorversion", Text(d.MinorVersion)},
                  {"release", Text(d.Release)},
                  {"codename", Text(d.CodeName)},
                  {"cpumodel", Text(d.CPUModel)},
                  {"packagemanger", Text(d.PackageManger)}});
}

yaml::Node NodeData(const LogicNodeData& n) {
  return Mapping(
      {{"user", Text(n.User)},
       {"ip", Text(n.IP)},
       {"distro", DistroNode(n.Distro)},
       {"os", Mapping({{"os_release", Text(n.OS.OSRelease)},
                       {"glibc_version", Text(n.OS.GlibcVersion)},
                       {"py_version", Text(n.OS.PyVersion)},
                       {"ssh_version", Text(n.OS.SSHVersion)},
                       {"kyinfo", Text(n.OS.KyInfo)}})},
       {"so_libs", TextList(n.SoLibs)},
       {"thirds", TextList(n.Thirds)},
       {"cpu", Mapping({{"bit", Text(n.CPU.Bit)},
                        {"load", Text(n.CPU.Load)},
                        {"profile", Text(n.CPU.Profile)}})},
       {"mem",
        Mapping({{"free_status", Text(n.Mem.FreeStatus)}, {"meminfo", Text(n.Mem.MemInfo)}})},
       {"disk",
        Mapping({{"df_status", Text(n.Disk.DfStatus)}, {"diskstats", Text(n.Disk.DiskStats)}})},
       {"ipc", Mapping({{"status", Text(n.IPC.Status)}, {"limit", Text(n.IPC.Limit)}})}});
}

// The topology file as the operator wrote it, but with its secrets (and comments, which may
// hold them too) left out, in `dir` under the file's own name.
// Scalars are written back as they were read: plain ones unquoted, so that a number stays one.
void KeepScalarStyle(yaml::Node& node) {
  // A port written as 5432 was read as plain and gets text = false, while "5432" in quotes gets
  // text = true and stays a string. The children of a mapping include its keys, so they keep their
  // style too.
  if (node.kind == yaml::Kind::kScalar) node.text = !node.plain;
  for (auto& child : node.children) KeepScalarStyle(child);
}

std::string RedactedCopy(const std::string& config_file, const std::string& dir) {
  yaml::Node tree = yaml::Parse(file::ReadRegularFile(config_file, file::kMaxConfigFileSize));
  // The style is set before the redaction, so the "***" nodes that RedactSecrets puts in keep the
  // style yaml::Node::Text gave them.
  KeepScalarStyle(tree);
  RedactSecrets(tree);
  // The copy takes the base name of the original, so it needs a directory of its own to avoid
  // clashes. Mode 0600 keeps it to the owner, as hosts and users of the cluster still stand in it.
  const std::string copy = base::path::Join(dir, base::path::Base(config_file));
  file::WriteFile(copy, yaml::Emit(tree), 0600);
  return copy;
}

}  // namespace

void RedactSecrets(yaml::Node& node) {
  // The topology file's keys of passwords and SSH key passphrases, at any depth.
  static const std::set<std::string> kSecretKeys = {"password", "passphrase", "user_password",
                                                    "db_password"};
  if (node.kind == yaml::Kind::kMapping) {
    // A mapping keeps keys and values alternately in children: {user: a, password: b} is [user, a,
    // password, b], so i = 0 looks at user and i = 2 replaces b. The bound i + 1 < size keeps the
    // value's index inside the vector.
    for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
      yaml::Node& value = node.children[i + 1];
      if (node.children[i].kind == yaml::Kind::kScalar &&
          kSecretKeys.count(node.children[i].value) > 0 && value.kind == yaml::Kind::kScalar) {
        // The whole node is replaced, so the old value's style goes with it. An empty value is
        // left alone, which lets a reader tell a password that was not set from one that was
        // hidden.
        if (!value.value.empty()) value = yaml::Node::Text("***");
        continue;
      }
      // Recursion ends at scalars, for which neither branch of this function applies.
      RedactSecrets(value);
    }
  } else if (node.kind == yaml::Kind::kSequence) {
    for (auto& item : node.children) RedactSecrets(item);
  }
}

void Result::Dump(std::ostream& out) const {
  yaml::Node nodes = yaml::Node::Sequence();
  for (const auto& n : Nodes) nodes.Push(NodeData(n));
  // The key db_version is written in both cases, with null when the version is not known, so the
  // data file keeps the same set of top-level keys.
  yaml::Node db_version = yaml::Node::Null();
  if (DBVersion) {
    db_version = Mapping({{"vendor", Text(DBVersion->Vendor)},
                          {"version", Text(DBVersion->Version)},
                          {"number", Text(DBVersion->Number)},
                          {"commit_id", Text(DBVersion->CommitID)},
                          {"raw_version", Text(DBVersion->RawVersion)}});
  }
  out << yaml::Emit(Mapping({{"zuvak_version", Text(ZUVAKVersion)},
                             {"db_version", db_version},
                             {"config", Text(Config)},
                             {"nodes", nodes}}));
}

// Runs in several tasks at once, one per logic node. The record is built in a local variable, so a
// node that fails halfway leaves nothing in node_results_.
void Collector::collectNode(const base::Context& ctx, LogicNode& node) {
  LogicNodeData d;
  d.User = node.User;
  d.IP = node.Host;
  try {
    // The executor is checked inside the try block so that this failure, too, is reported with the
    // node's user and host.
    auto exec = node.ExecMixin->GetExecutor();
    if (!exec) throw errx::ErrNoExecutor.WithHost(node.Host);
    d.Distro = *platform::GetDistro(ctx, *exec);
    d.OS = collectNodeOSData(ctx, node);
    d.SoLibs = collectNodeSoLibs(ctx, node);
    d.Thirds = collectNodeThirds(ctx, node);
    d.CPU = collectNodeCPUData(ctx, node);
    d.Mem = collectNodeMemData(ctx, node);
    d.Disk = collectNodeDiskData(ctx, node);
    d.IPC = collectNodeIPCData(ctx, node);
  } catch (...) {
    base::Wrap(base::Sprintf("collect data of %s", node.UserHost()));
  }
  // The lock covers the insertion and not the remote commands, which would otherwise run one node
  // after another. The key holds user and host, so two users on one host get separate entries.
  std::lock_guard<std::mutex> lock(mu_);
  node_results_[node.UserHost()] = std::move(d);
}

void Collector::Collect(const base::Context& ctx) {
  {
    base::TaskGroup group(ctx, base::TaskGroup::Mode::kCancelOnError);
    for (const auto& [host, node] : cinfo_->NodeMap) {
      for (const auto& [user, ln] : node->LogicNodeMap) {
        // The init capture gives the task its own copy of ln, because the loop's binding ends with
        // the iteration while the task may still be waiting to run.
        group.Go([this, ln = ln](const base::Context& c) { collectNode(c, *ln); });
      }
    }
    // Throws when a task failed, so dump is not reached and no file is written. The enclosing
    // block also destroys the group before dump starts.
    group.Wait();
  }
  dump(ctx);
}

Result Collector::gatherResults(const base::Context& ctx) {
  Result r;
  r.ZUVAKVersion = version::Current().String();
  yaml::Node topology = config::ToYamlNode(cinfo_->ToConfig());
  // Must come before Emit, as r.Config goes into the archive as plain text.
  RedactSecrets(topology);
  r.Config = yaml::Emit(topology);
  // The map is sorted by its "user@host" key, so the nodes appear in the same order on each run,
  // whichever task finished first.
  for (auto& [key, data] : node_results_) r.Nodes.push_back(data);
  // The version is an extra: if it can't be read, the failure is logged at debug level and
  // DBVersion stays empty, so the collected node data is still written.
  try {
    if (metadata::Exist(cinfo_->Global->ClusterName)) r.DBVersion = cinfo_->GetVersionCfg(ctx);
  } catch (const std::exception& e) {
    logger::Debugf("no db version of cluster %s: %s", cinfo_->Global->ClusterName, e.what());
  }
  return r;
}

void Collector::dump(const base::Context& ctx) {
  const Result result = gatherResults(ctx);
  // The layout is Go's reference time. Underscores take the place of the colons in the clock part,
  // and the same name serves for the data file and the archive.
  const std::string name =
      base::Sprintf("zuvak-collect-%s.data", base::Time::Now().Format("2006-01-02T15_04_05"));

  // mkstemp needs the six X at the very end and overwrites them in place, so data_path can't be
  // const and holds the real name only after the call.
  std::string data_path = base::path::Join(env::TempDir(), name + "XXXXXX");
  const int fd = ::mkstemp(data_path.data());
  if (fd < 0) throw file::PathError("open", data_path, errno);
  // Set up once the file exists, and alive until the function returns: GzipTar still has to read
  // the file, and afterwards it goes on success and failure alike.
  file::RemoveOnExit remove_data(data_path);
  {
    std::ostringstream text;
    result.Dump(text);
    try {
      file::WriteFd(fd, text.str(), data_path);
    } catch (...) {
      ::close(fd);
      throw;
    }
    // A write error may surface as late as close, so the result is checked before the file is
    // packed. The call stands outside the try block, so the descriptor is not closed a second
    // time.
    if (::close(fd) != 0) throw file::PathError("close", data_path, errno);
  }

  std::vector<std::string> paths = {data_path};
  std::string copy_dir;
  if (!opt_.ConfigFile.empty()) {
    copy_dir = file::TempDir();
    paths.push_back(RedactedCopy(opt_.ConfigFile, copy_dir));
  }
  file::RemoveOnExit remove_copy(copy_dir);

  // A name without a directory, so the archive lands in the working directory.
  const std::string archive = name + ".tar.gz";
  try {
    util::GzipTar(archive, paths);
  } catch (...) {
    // A partial archive is no archive.
    ::unlink(archive.c_str());
    throw;
  }
  // Set only after GzipTar has succeeded, so ArchivePath does not name an archive that was just
  // removed.
  archive_ = archive;
  logger::Infof("dump data to %q successfully", archive);
}

// The collector keeps a pointer to cinfo, so the cluster info must outlive it.
std::unique_ptr<Collector> NewCollector(Option opt, clusterinfo::ClusterInfo& cinfo) {
  return std::make_unique<Collector>(std::move(opt), cinfo);
}

}  // namespace zuvak::collect
