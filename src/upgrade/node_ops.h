// The work on one data node that both upgrade handlers do: the whole-cluster upgrader on the
// primary or on every node, a rolling unit on its own node. Each takes the logger its handler
// writes to (the global one, or the node's own with its host and user prefix).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "upgrade/steps.h"

namespace zuvak::logger {
class Logger;
}
namespace zuvak::clusterinfo {
class Instance;
}

namespace zuvak::upgrade {

class MetaRecorder;

// The waits' clock and sleep, replaced in tests.
struct WaitSeams {
  std::function<base::Duration()> monotonic;
  std::function<void(const base::Context&, base::Duration)> sleep;
};

// Until every standby has replayed the log `primary` sent; from 180 s on each pass checkpoints.
void waitXlogSync(const base::Context& ctx, clusterinfo::Instance& primary, base::Duration timeout,
                  const WaitSeams& seams, logger::Logger& lg);
// The patch stat file and the patch table of `primary`: a table newer than the new kernel's build
// refuses; the table is dumped first. `column` is the table's time column.
void checkPatchInfo(const base::Context& ctx, clusterinfo::Instance& primary,
                    const std::string& column,
                    const std::function<std::string(const base::Context&)>& newKernelVersion);
void checkGucValue(const base::Context& ctx, clusterinfo::Instance& inst, const std::string& name,
                   const std::string& expected, logger::Logger& lg);
// The server's enable_global_syscache, which the caller records for rollback.
std::string showEnableGlobalSyscache(const base::Context& ctx, clusterinfo::Instance& inst,
                                     logger::Logger& lg);
// Refuses an upgrade from 3.0 while `primary` holds segment-compressed tables.
void checkSegmentCompressedTable(const base::Context& ctx, clusterinfo::Instance& primary,
                                 const std::string& old_version, logger::Logger& lg);
// Uploads the extracted components to the node, replaces its software and fixes its libraries.
void installPackageOnNode(const base::Context& ctx, clusterinfo::Instance& inst, const NodeDirs& d,
                          const LocalPkgs& local, const std::string& mode, int depth,
                          const std::string& server);
// The backups of step 2 checked, then the old application, configuration files and tools put
// back on the node; "not found" names both backups.
void restoreOldFilesOnNode(const base::Context& ctx, clusterinfo::Instance& inst, const NodeDirs& d,
                           const std::string& commit);
// Whether a rollback must switch enable_global_syscache off and on around the start: an old
// version below 5.0.0 and no recorded "off".
bool needToggleGlobalSyscache(const MetaRecorder& mr);

}  // namespace zuvak::upgrade
