// Test support for the cluster operations on scripted executors: the commands an executor was sent
// and the lines a log file holds.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "support/fake_executor.h"

namespace zuvak::cluster::testing {

// Commands `exec` received containing `fragment`, in order.
inline std::vector<std::string> CommandsWith(const zuvak::testing::FakeExecutor& exec,
                                             const std::string& fragment) {
  std::vector<std::string> got;
  for (const auto& c : exec.Commands()) {
    if (c.find(fragment) != std::string::npos) got.push_back(c);
  }
  return got;
}

// Lines of the file `log` containing `fragment`, in order, each from the fragment on.
inline std::vector<std::string> LinesWith(const std::string& log, const std::string& fragment) {
  std::vector<std::string> got;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find(fragment);
    if (at != std::string::npos) got.push_back(line.substr(at));
  }
  return got;
}

}  // namespace zuvak::cluster::testing
