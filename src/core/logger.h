// The process logger and the Logger interface passed around the program. Until the console logger
// is configured, entries of level info and above go to standard error in the initial plain form
// (time="..." level=... msg="..."); afterwards every destination is a hook with its own level and
// form: the console, the debug log in the metadata home and an optional log file.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"

namespace zuvak::logger {

// Most severe first; a hook for level L takes every entry whose level is L or lower.
enum class Level {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// Lower-case full name of a level ("warning", "info", ...).
std::string_view LevelName(Level level);
// panic, fatal, error, warn, warning, info, debug, trace in any letter case; throws otherwise.
Level ParseLevel(std::string_view name);

// Key and value pairs of an entry; printed in key order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// What the program passes around to log: the process logger or a wrapper of it.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(Level level, std::string_view msg) = 0;

  // The plain forms join their values in their default form (a blank between two non-strings).
  template <typename... Args>
  void Debug(const Args&... args) {
    Log(Level::kDebug, base::Sprint(args...));
  }
  template <typename... Args>
  void Info(const Args&... args) {
    Log(Level::kInfo, base::Sprint(args...));
  }
  template <typename... Args>
  void Warn(const Args&... args) {
    Log(Level::kWarning, base::Sprint(args...));
  }
  template <typename... Args>
  void Error(const Args&... args) {
    Log(Level::kError, base::Sprint(args...));
  }
  template <typename... Args>
  void Debugf(std::string_view format, const Args&... args) {
    Log(Level::kDebug, base::Sprintf(format, args...));
  }
  template <typename... Args>
  void Infof(std::string_view format, const Args&... args) {
    Log(Level::kInfo, base::Sprintf(format, args...));
  }
  template <typename... Args>
  void Warnf(std::string_view format, const Args&... args) {
    Log(Level::kWarning, base::Sprintf(format, args...));
  }
  template <typename... Args>
  void Errorf(std::string_view format, const Args&... args) {
    Log(Level::kError, base::Sprintf(format, args...));
  }
};

// Rewrites each finished message with `wrap_func` and hands it to `lg` at the same level.
class WrapLogger : public Logger {
 public:
  WrapLogger(std::shared_ptr<Logger> lg, std::function<std::string(std::string_view)> wrap_func)
      : lg_(std::move(lg)), wrap_func_(std::move(wrap_func)) {}
  void Log(Level level, std::string_view msg) override { lg_->Log(level, wrap_func_(msg)); }

 private:
  std::shared_ptr<Logger> lg_;
  std::function<std::string(std::string_view)> wrap_func_;
};

// The process logger.
std::shared_ptr<Logger> Default();

// Logging through the process logger.
void Log(Level level, std::string_view msg);
// Whether an entry of the level reaches any output now; the forms below format nothing when not.
bool Enabled(Level level);
// An entry with fields (e.g. the cause under the key "error").
void LogFields(Level level, std::string_view msg, Fields fields);
template <typename... Args>
void Debug(const Args&... args) {
  if (Enabled(Level::kDebug)) Log(Level::kDebug, base::Sprint(args...));
}
template <typename... Args>
void Info(const Args&... args) {
  if (Enabled(Level::kInfo)) Log(Level::kInfo, base::Sprint(args...));
}
template <typename... Args>
void Warn(const Args&... args) {
  if (Enabled(Level::kWarning)) Log(Level::kWarning, base::Sprint(args...));
}
template <typename... Args>
void Error(const Args&... args) {
  if (Enabled(Level::kError)) Log(Level::kError, base::Sprint(args...));
}
template <typename... Args>
void Debugf(std::string_view format, const Args&... args) {
  if (Enabled(Level::kDebug)) Log(Level::kDebug, base::Sprintf(format, args...));
}
template <typename... Args>
void Infof(std::string_view format, const Args&... args) {
  if (Enabled(Level::kInfo)) Log(Level::kInfo, base::Sprintf(format, args...));
}
template <typename... Args>
void Warnf(std::string_view format, const Args&... args) {
  if (Enabled(Level::kWarning)) Log(Level::kWarning, base::Sprintf(format, args...));
}
template <typename... Args>
void Errorf(std::string_view format, const Args&... args) {
  if (Enabled(Level::kError)) Log(Level::kError, base::Sprintf(format, args...));
}

// Ends the initial form and, unless `silence`, adds the console hook on standard error. A bad
// level or format throws and changes nothing.
void InitStdoutLogger(std::string_view level, std::string_view format, bool silence, bool color);
// Adds a hook appending to `path` in the plain form (or JSON); an empty path does nothing.
void HookFileLogger(const std::string& path, std::string_view level, std::string_view format);
// Hooks this run's debug log "zuvak-<time>-debug.log" in `dir` at level debug.
void HookDebugLog(const std::string& dir);
// davido's: hooks "davido-<time>-debug.log" in $GAUSSLOG at level debug.
void HookDavidoDebugLog();
// The hooked debug log; empty when none.
std::string DebugLogPath();
// Set by the engines whose debug log must survive a successful run.
extern std::atomic<bool> KeepDebugLog;
// Deletes the debug log after a successful run unless it is to be kept.
void RemoveDebugLog();

// A logger putting "[host][user] " in front of every message of `lg`.
std::shared_ptr<Logger> WrapHostUser(std::shared_ptr<Logger> lg, std::string_view host,
                                     std::string_view user);

// Back to the start-up state: no hooks, initial form, no debug log. Tests only.
void ResetForTest();

}  // namespace zuvak::logger
