// A pseudo-terminal pair for tests of terminal dialogues and progress output: the code under test
// uses the slave side as its terminal, the test types into and reads from the master side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zuvak::testing {

class PtyPair {
 public:
  explicit PtyPair(int cols = 80, int rows = 24) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
      throw std::runtime_error("cannot open a pseudo-terminal");
    }
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave_ < 0) throw std::runtime_error("cannot open the pseudo-terminal slave");
    termios t{};
    tcgetattr(slave_, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // what is written arrives unchanged
    tcsetattr(slave_, TCSANOW, &t);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(slave_, TIOCSWINSZ, &ws);
  }
  ~PtyPair() {
    close(slave_);
    close(master_);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }

  // Keys as the terminal would send them.
  void Type(std::string_view keys) const {
    while (!keys.empty()) {
      ssize_t n = write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("cannot type into the pseudo-terminal");
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Output read so far plus what arrives until `marker` has appeared in it (after `from`), or the
  // time-out (a generous bound against hangs, not a timing assertion) has passed.
  std::string ReadUntil(std::string_view marker, size_t from = 0, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_.find(marker, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) break;
    }
    return out_;
  }

  // Output read so far plus what arrives until the terminal has been quiet for `quiet_ms`.
  std::string Drain(int quiet_ms = 100) {
    while (ReadSome(quiet_ms)) {
    }
    return out_;
  }

  const std::string& Output() const { return out_; }
  void ClearOutput() { out_.clear(); }

  bool Echo() const {
    termios t{};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof(buf));
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string out_;
};

}  // namespace zuvak::testing
