// The process logger. Until the console logger is configured, entries of level info and above go
// to standard error in the initial plain form: time="..." level=... msg="...".
#pragma once

#include <string_view>

namespace zuvak::logger {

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

void Log(Level level, std::string_view msg);

inline void Debug(std::string_view msg) { Log(Level::kDebug, msg); }
inline void Info(std::string_view msg) { Log(Level::kInfo, msg); }
inline void Warn(std::string_view msg) { Log(Level::kWarning, msg); }
inline void Error(std::string_view msg) { Log(Level::kError, msg); }

}  // namespace zuvak::logger
