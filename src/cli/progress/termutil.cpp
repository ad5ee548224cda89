#include "cli/progress/termutil.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>

#include "base/errors.h"
#include "cli/tui/term.h"
#include "core/signals.h"

namespace zuvak::progressbar {
namespace {

constexpr std::string_view kWrapOff = "\x1b[?7l";
constexpr std::string_view kWrapOn = "\x1b[?7h";

std::atomic<int> g_console_fd{STDOUT_FILENO};

struct Console {
  std::mutex mu;
  std::unique_ptr<tui::TermMode> mode;
  signal::Trigger on_interrupt;
};

Console& TheConsole() {
  static auto* console = new Console();  // outlives exit handlers that restore it
  return *console;
}

}  // namespace

int ConsoleFd() { return g_console_fd.load(); }

void SetConsoleFdForTest(int fd) { g_console_fd.store(fd < 0 ? STDOUT_FILENO : fd); }

int TerminalWidth() {
  winsize ws{};
  if (ioctl(ConsoleFd(), TIOCGWINSZ, &ws) != 0) {
    throw base::Error(std::string("get terminal size: ") + std::strerror(errno));
  }
  if (ws.ws_col == 0) throw base::Error("get terminal size: no columns");
  // One column less: a line ending in the last column must not wrap on any terminal.
  return ws.ws_col - 1;
}

std::shared_ptr<base::Queue<int>> RawModeOn() {
  auto& c = TheConsole();
  std::lock_guard lock(c.mu);
  if (c.mode) throw base::Error("terminal locked");
  // Typed keys would break the block redrawn in place; Ctrl-C stays a signal.
  c.mode = std::make_unique<tui::TermMode>(
      ConsoleFd(), [](termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(ECHO); }, -1,
      std::string(kWrapOff), std::string(kWrapOn));
  c.on_interrupt = signal::NewTrigger([] {
    try {
      RawModeOff();
    } catch (const std::exception&) {
      // A later RawModeOff tries again.
    }
  });
  signal::RegisterSignalTrigger(SIGINT, c.on_interrupt);
  return std::make_shared<base::Queue<int>>(1);
}

void RawModeOff() {
  auto& c = TheConsole();
  std::lock_guard lock(c.mu);
  if (!c.mode) return;
  c.mode->Restore();
  c.mode.reset();
  if (c.on_interrupt) {
    signal::RemoveSignalTrigger(SIGINT, c.on_interrupt);
    c.on_interrupt.reset();
  }
}

}  // namespace zuvak::progressbar
