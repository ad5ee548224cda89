// Serialises edits of one shared file on one host by chains that run at the same time.
#pragma once

#include <mutex>
#include <string>

namespace zuvak::task {

// The process-wide lock of `file` on `host`; it lives as long as the process.
std::mutex& HostFileLock(const std::string& host, const std::string& file);

}  // namespace zuvak::task
