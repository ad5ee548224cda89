// A one-line terminal spinner: a frame and a suffix redrawn in place until stopped, with the
// terminal cursor hidden meanwhile.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace zuvak::progressbar {

class Spinner {
 public:
  Spinner(std::vector<std::string> frames, base::Duration delay, std::string suffix);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  // Draws on the console only when it is a terminal; nothing when running already.
  void Start();
  // Erases the line and shows the cursor again.
  void Stop();
  bool Running();

 private:
  void Loop(int fd);
  void Draw(int fd);

  std::vector<std::string> frames_;
  base::Duration delay_;
  std::string suffix_;
  std::mutex control_mu_;  // one Start or Stop at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool stop_ = false;
  size_t frame_ = 0;
};

}  // namespace zuvak::progressbar
