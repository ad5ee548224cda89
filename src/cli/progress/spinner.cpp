/*
 * Animates one console line from a background thread. Start hides the cursor and launches Loop,
 * which holds mu_ while it draws and releases it only in its timed wait. Stop sets stop_, wakes
 * that wait and joins; the loop's last output erases the line and shows the cursor again.
 */
#include "cli/progress/spinner.h"

#include "cli/progress/termutil.h"
#include "cli/tui/term.h"
#include "core/color.h"
#include "core/fd.h"

namespace zuvak::progressbar {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kEraseLine = "\r\x1b[K";

void Emit(int fd, std::string_view s) { WriteAll(fd, s); }

}  // namespace

Spinner::Spinner(std::vector<std::string> frames, base::Duration delay, std::string suffix)
    : frames_(std::move(frames)), delay_(delay), suffix_(std::move(suffix)) {}

Spinner::~Spinner() { Stop(); }

bool Spinner::Running() {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

void Spinner::Start() {
  std::lock_guard control(control_mu_);
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return;
  int fd = ConsoleFd();
  if (!tui::IsTerminal(fd)) return;
  stop_ = false;
  frame_ = 0;
  Emit(fd, kHideCursor);
  thread_ = std::thread([this, fd] { Loop(fd); });
}

void Spinner::Draw(int fd) {
  std::string line(kEraseLine);
  line += color::Sprint(37, frames_[frame_ % frames_.size()]);
  line += suffix_;
  frame_ = (frame_ + 1) % frames_.size();
  Emit(fd, line);
}

void Spinner::Loop(int fd) {
  std::unique_lock lock(mu_);
  for (;;) {
    Draw(fd);
    if (cv_.wait_for(lock, delay_.Chrono(), [this] { return stop_; })) break;
  }
  std::string end(kEraseLine);
  end += kShowCursor;
  Emit(fd, end);
}

void Spinner::Stop() {
  std::lock_guard control(control_mu_);
  // Loop must take mu_ back to leave its wait, so joining with mu_ held would deadlock; the thread
  // is moved out and joined after that lock ends. control_mu_ stays held, so no Start can reset
  // stop_ before the old thread has seen it.
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  t.join();
}

}  // namespace zuvak::progressbar
