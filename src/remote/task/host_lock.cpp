/*
 * Builds a shell line that opens the file's directory on descriptor 9 and runs the command once
 * flock succeeds.
 */
#include "remote/task/host_lock.h"

#include "base/format.h"
#include "base/path.h"
#include "core/util.h"

namespace zuvak::task {

std::string HostLockedCmd(const std::string& file, const std::string& cmd) {
  return base::Sprintf("{ flock 9 && { %s; }; } 9< %s", cmd,
                       util::ShellQuote(base::path::Dir(file)));
}

}  // namespace zuvak::task
