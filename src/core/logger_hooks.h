// The destinations of the process logger: entries, their line forms, writers and the level hooks
// that join them. Used by the logger's implementation and its tests; callers log through
// logger.h.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"

namespace zuvak::logger {

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string msg;
  Fields fields;
};

// Turns an entry into the bytes of one line.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Entry& entry) const = 0;
};

// "json": the JSON form; "text": the coloured text form when `color`, else the plain text form.
// Names are matched exactly; any other throws "invalid log format: %q".
std::shared_ptr<const Formatter> GetFormatter(std::string_view format, bool color);

// Destination of a hook; Write throws on failure.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// Appends each write to a file, opened and closed per write so that the file is complete after
// every entry and may be rotated or deleted between entries. The first write creates the parent
// directories. The file is created 0600 and directories 0700: logs hold remote command texts.
class FileWriter : public Writer {
 public:
  explicit FileWriter(std::string filepath) : filepath_(std::move(filepath)) {}
  void Write(std::string_view bytes) override;

 private:
  std::string filepath_;
  std::atomic<bool> create_tried_{false};
};

// A destination with its level, form and writer; one entry at a time per hook.
class LevelHook {
 public:
  LevelHook(Level level, std::shared_ptr<const Formatter> formatter,
            std::unique_ptr<Writer> writer);
  // The levels from panic down to the hook's level.
  std::vector<Level> Levels() const;
  // Formats and writes the entry; throws the writer's failure.
  void Fire(const Entry& entry);
  Level level() const { return level_; }

 private:
  Level level_;
  std::shared_ptr<const Formatter> formatter_;
  std::unique_ptr<Writer> writer_;
  std::mutex mu_;
};

}  // namespace zuvak::logger
