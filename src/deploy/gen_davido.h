// The companion program davido on the database hosts: the image carried for an architecture, the
// copy an installation leaves beside each instance, and the `gen-davido` engine that writes it
// to an installed cluster's hosts or to a directory of this machine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
class Instance;
}  // namespace zuvak::clusterinfo
namespace zuvak::executor {
class Executor;
}

namespace zuvak::install {

// The embedded path of the davido image for a processor name; "davido not support arch '%s'"
// when this program carries none for it.
std::string DavidoImagePath(std::string_view arch);

// `<tool_dir>/zuvak_tool/bin/davido` of the instance.
std::string DavidoTarget(const clusterinfo::Instance& inst);

// Uploads the local image to the instance's target as its database user, mode 700.
void DeliverDavidoToInstance(const base::Context& ctx, clusterinfo::Instance& inst,
                             const std::string& image_path);

}  // namespace zuvak::install

namespace zuvak::genzuvakc {

// The owner and the permission bits (sticky bit included) of a path on a host.
struct PathStat {
  uint32_t uid = 0;
  uint32_t mode = 0;
};

// Who writes the file "davido" into the directory `dir` for the database user `owner`: root
// where only root can change `dir` and every directory above it (no component other than root's,
// none writable by group or others unless sticky; in a shared sticky `dir` an earlier file must be
// root's or `owner`'s, whose owner the new one keeps), `owner` in a directory of theirs, where
// root would follow what they place. Elsewhere neither is safe: an error. `dirs` runs from `dir`
// up to "/".
std::string ChooseWriter(const std::string& dir, const std::vector<PathStat>& dirs,
                         const std::optional<PathStat>& existing, uint32_t owner_uid,
                         const std::string& owner);

// Where and as whom the file "davido" in `dir` on the host of `exec` (a sudo identity) is
// written for `owner`: the user of ChooseWriter, and the file's path with no link on the way.
struct Placement {
  std::string writer;
  std::string path;
};
Placement PlaceDavido(const base::Context& ctx, executor::Executor& exec, const std::string& dir,
                      const std::string& owner);

// Filled by the flags of `gen-davido`.
struct Option {
  std::string ClusterName;         // empty: a file on this machine
  std::vector<std::string> Hosts;  // DB instances by host or HA address; empty: all
  std::string OutputDir;
  std::string Arch;  // empty: each host's own (cluster), this machine's (local)

  void Validate() const;
};

class Manager {
 public:
  explicit Manager(Option opt);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Checks the option and, for a cluster, builds its model from the stored topology.
  void Validate(const base::Context& ctx);
  void Deliver(const base::Context& ctx);

 private:
  void deliverCluster(const base::Context& ctx);
  // Written by `exec` (the sudo identity when no login of the database user is stored), owned
  // by the database user `owner`: a file of another owner in that user's directories is one the
  // user cannot manage, or one that runs as someone else.
  void deliverTask(const base::Context& ctx, std::shared_ptr<executor::Executor> exec,
                   const std::string& dir, const std::string& owner);
  void deliverLocal();

  Option opt_;
  std::unique_ptr<clusterinfo::ClusterInfo> cinfo_;
};

std::unique_ptr<Manager> NewManager(Option opt);

}  // namespace zuvak::genzuvakc
