#include "remote/task/host_lock.h"

#include <map>
#include <memory>
#include <utility>

namespace zuvak::task {

std::mutex& HostFileLock(const std::string& host, const std::string& file) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = locks[{host, file}];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace zuvak::task
