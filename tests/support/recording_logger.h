// A logger that keeps every line, for tests that look at what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"

namespace zuvak::testing {

class RecordingLogger : public logger::Logger {
 public:
  void Log(logger::Level level, std::string_view msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(msg);
    levels_.push_back(level);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines that contain `fragment`.
  int Count(std::string_view fragment) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(fragment) != std::string::npos ? 1 : 0;
    return n;
  }
  // Lines of `level` that contain `fragment`.
  int Count(std::string_view fragment, logger::Level level) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
      n += levels_[i] == level && lines_[i].find(fragment) != std::string::npos ? 1 : 0;
    }
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<logger::Level> levels_;
};

}  // namespace zuvak::testing
