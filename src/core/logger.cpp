/*
 * Turns log calls into entries and hands each one to the hooks whose level admits it. A call goes
 * through Std() to Emit, which drops it on a lock-free level check, writes the initial form while
 * no console is configured, and then fires a copy of the hook list; each hook formats the entry
 * and passes the bytes to its writer. Configure and AddHook change that list under the logger's
 * mutex and refresh the level limit. The debug log is a file hook whose path is also remembered,
 * so that RemoveDebugLog can find it later.
 */
#include "core/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <stdexcept>

#include "base/errors.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "core/consts.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/logger_hooks.h"

namespace zuvak::logger {

std::atomic<bool> KeepDebugLog{false};

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kStampLayout = base::kDateTimeMillis;
constexpr const char* kStderrName = "/dev/stderr";

void WriteStderr(std::string_view bytes) {
  try {
    file::WriteFd(STDERR_FILENO, bytes, kStderrName);
  } catch (const std::exception&) {
    // Nowhere left to report it.
  }
}

// Unlike WriteStderr, this lets a failed write throw, so that Emit learns of it.
class StderrWriter : public Writer {
 public:
  void Write(std::string_view bytes) override { file::WriteFd(STDERR_FILENO, bytes, kStderrName); }
};

// Quoted like the initial text form quotes its values.
std::string QuoteInitial(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed and would count
    // as control characters; with it, UTF-8 text passes unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // The view covers just this byte, so 0x01 comes out as \x01.
          base::AppendHex(out, std::string_view(&ch, 1));
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

void WriteInitial(const Entry& e) {
  // Emit's level check is not enough here: a debug hook added before the console is configured
  // raises the limit, yet the initial form still stops at info.
  if (e.level > Level::kInfo) return;
  std::string line =
      "time=" + QuoteInitial(base::Time::FromTimePoint(e.time).Format(base::kRFC3339)) +
      " level=" + std::string(LevelName(e.level)) + " msg=" + QuoteInitial(e.msg);
  for (const auto& [k, v] : e.fields) line += " " + k + "=" + QuoteInitial(v);
  WriteStderr(line + "\n");
}

// The stable sort keeps fields with the same key in the order they were given.
Fields SortedFields(const Fields& fields) {
  Fields out = fields;
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Terminal colour codes that Format places between "\x1b[" and "m": white, cyan, yellow, and red
// for error and anything more severe.
int LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    case Level::kInfo:
      return 36;
    case Level::kWarning:
      return 33;
    default:
      return 31;
  }
}

class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(bool color) : color_(color) {}

  std::string Format(const Entry& e) const override {
    std::string stamp = base::Time::FromTimePoint(e.time).Format(kStampLayout);
    Fields fields = SortedFields(e.fields);
    std::string out;
    if (color_) {
      std::string_view msg = e.msg;
      if (msg.ends_with('\n')) msg.remove_suffix(1);
      // Four letters keep the level column even: "warning" becomes WARN and "error" becomes ERRO.
      std::string level = base::ToUpper(LevelName(e.level)).substr(0, 4);
      int c = LevelColor(e.level);
      // The message is padded to 44 columns so that the fields behind short messages line up; a
      // longer message pushes them right.
      out = base::Sprintf("\x1b[%dm%s\x1b[0m[%s] %-44s", c, level, stamp, msg);
      for (const auto& [k, v] : fields) out += base::Sprintf(" \x1b[%dm%s\x1b[0m=%s", c, k, v);
    } else {
      out = "time=" + stamp + " level=" + std::string(LevelName(e.level)) + " msg=" + e.msg;
      for (const auto& [k, v] : fields) out += " " + k + "=" + v;
    }
    return out + "\n";
  }

 private:
  bool color_;
};

// JSON string as Go's encoder writes it (HTML-sensitive characters escaped too).
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Here continue moves on to the next byte, while the break under default leaves only the
        // switch and reaches the range tests below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      base::AppendHex(out, s.substr(i, 1));
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // U+2028 and U+2029 break JavaScript readers.
      out += (static_cast<unsigned char>(s[i + 2]) == 0xa8) ? "\\u2028" : "\\u2029";
      // In UTF-8 the two separators are e2 80 a8 and e2 80 a9, and the 0xfe mask accepts either
      // last byte. Skipping two here plus the loop's own step passes all three bytes.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

class JsonFormatter : public Formatter {
 public:
  std::string Format(const Entry& e) const override {
    // The map puts the keys in byte order and holds each key once, so the last of several fields
    // with the same key wins, whereas the text forms print them all.
    std::map<std::string, std::string> data;
    for (const auto& [k, v] : e.fields) {
      // A field must not hide the entry's own keys.
      bool clash = k == "time" || k == "level" || k == "msg";
      data[clash ? "fields." + k : k] = v;
    }
    data["time"] = base::Time::FromTimePoint(e.time).Format(kStampLayout);
    data["level"] = std::string(LevelName(e.level));
    data["msg"] = e.msg;
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : data) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, k);
      out += ':';
      AppendJsonString(out, v);
    }
    return out + "}\n";
  }
};

// The process logger: the initial form until the console is configured, and the hooks.
class StandardLogger : public Logger {
 public:
  void Log(Level level, std::string_view msg) override { Emit(level, msg, {}); }

  void Emit(Level level, std::string_view msg, Fields fields) {
    if (!Enabled(level)) return;
    Entry e{Clock::now(), level, std::string(msg), std::move(fields)};
    std::vector<std::shared_ptr<LevelHook>> hooks;
    {
      // Configure needs this lock exclusively, so no initial line is written once it has returned.
      std::shared_lock lock(mu_);
      if (!configured_) WriteInitial(e);
      // Copying the pointers lets the hooks run without mu_: a slow write does not hold up
      // configuration, and a hook removed by Reset lives until this entry is done.
      hooks = hooks_;
    }
    for (const auto& h : hooks) {
      // The common limit follows the most verbose hook, so each hook's own level still has to be
      // tested.
      if (e.level > h->level()) continue;
      try {
        h->Fire(e);
      } catch (const std::exception& ex) {
        // Reported straight to standard error, since logging it would fire the failing hook again.
        // The loop goes on, so one broken destination does not keep the entry from the others.
        WriteStderr(std::string("Failed to fire hook: ") + ex.what() + "\n");
      }
    }
  }

  // A null console still ends the initial form; with no other hook, nothing is enabled from then
  // on. The console is appended, not replaced, so a second one would print entries twice.
  void Configure(std::shared_ptr<LevelHook> console) {
    std::unique_lock lock(mu_);
    configured_ = true;
    if (console) hooks_.push_back(std::move(console));
    UpdateMaxLevel();
  }

  void AddHook(std::shared_ptr<LevelHook> hook) {
    std::unique_lock lock(mu_);
    hooks_.push_back(std::move(hook));
    UpdateMaxLevel();
  }

  // Reads without mu_, so a call racing with a configuration change may see the old limit. Emit
  // tests configured_ and the hook levels under its own rules, so a stale limit never sends an
  // entry to a hook that does not take it.
  bool Enabled(Level level) const {
    return static_cast<int>(level) <= max_level_.load(std::memory_order_relaxed);
  }

  void SetDebugLogPath(std::string path) {
    std::unique_lock lock(mu_);
    debug_log_path_ = std::move(path);
  }

  std::string DebugLogPath() {
    std::shared_lock lock(mu_);
    return debug_log_path_;
  }

  // True for the first caller only.
  bool ClaimRemoval() {
    std::unique_lock lock(mu_);
    if (removed_) return false;
    removed_ = true;
    return true;
  }

  void Reset() {
    std::unique_lock lock(mu_);
    configured_ = false;
    hooks_.clear();
    debug_log_path_.clear();
    removed_ = false;
    UpdateMaxLevel();
  }

 private:
  // The most verbose level any output takes: the initial form's until the console is configured,
  // then the hooks'. Held under mu_.
  void UpdateMaxLevel() {
    // -1 lies below kPanic (0), so a configured logger without hooks takes nothing. A warning
    // console (3) with a debug file (5) gives 5.
    int most = configured_ ? -1 : static_cast<int>(Level::kInfo);
    for (const auto& h : hooks_) most = std::max(most, static_cast<int>(h->level()));
    max_level_.store(most, std::memory_order_relaxed);
  }

  // Must agree with what UpdateMaxLevel yields for an unconfigured logger without hooks, as
  // nothing calls it at construction.
  std::atomic<int> max_level_{static_cast<int>(Level::kInfo)};
  std::shared_mutex mu_;
  bool configured_ = false;
  std::vector<std::shared_ptr<LevelHook>> hooks_;
  std::string debug_log_path_;
  bool removed_ = false;
};

StandardLogger& Std() {
  static StandardLogger* logger = new StandardLogger();  // used until the very end of exit
  return *logger;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

Level ParseLevel(std::string_view name) {
  std::string lower = base::ToLower(name);
  if (lower == "panic") return Level::kPanic;
  if (lower == "fatal") return Level::kFatal;
  if (lower == "error") return Level::kError;
  if (lower == "warn" || lower == "warning") return Level::kWarning;
  if (lower == "info") return Level::kInfo;
  if (lower == "debug") return Level::kDebug;
  if (lower == "trace") return Level::kTrace;
  throw base::Error(base::Sprintf("not a valid log level: %q", name));
}

// The formatters have no state that changes, so hooks share these instances. Colour matters for
// "text" alone, and the format name, unlike a level name, must match in letter case.
std::shared_ptr<const Formatter> GetFormatter(std::string_view format, bool color) {
  static const auto colored = std::make_shared<const TextFormatter>(true);
  static const auto plain = std::make_shared<const TextFormatter>(false);
  static const auto json = std::make_shared<const JsonFormatter>();
  if (format == "json") return json;
  if (format == "text") return color ? colored : plain;
  throw base::Error(base::Sprintf("invalid log format: %q", format));
}

void FileWriter::Write(std::string_view bytes) {
  // The directory is made on the first write, not when the hook is added. The flag is set before
  // the attempt, so it is made once whether or not it succeeds.
  if (!create_tried_.exchange(true)) file::MkdirAll(base::path::Dir(filepath_), 0700);
  // The file is opened anew for each entry and created if it has gone; O_APPEND puts each write at
  // the current end.
  UniqueFd fd(::open(filepath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    // Built first because writing to standard error could overwrite errno.
    file::PathError err("open", filepath_, errno);
    WriteStderr(base::Time::Now().Format("2006/01/02 15:04:05") +
                " failed to open logfile: " + filepath_ + " " + err.what() + "\n");
    throw err;
  }
  file::WriteFd(fd.get(), bytes, filepath_);
}

LevelHook::LevelHook(Level level, std::shared_ptr<const Formatter> formatter,
                     std::unique_ptr<Writer> writer)
    : level_(level), formatter_(std::move(formatter)), writer_(std::move(writer)) {}

std::vector<Level> LevelHook::Levels() const {
  std::vector<Level> out;
  // Relies on the levels being numbered from 0 without gaps: a hook at kError (2) yields panic,
  // fatal and error.
  for (int l = 0; l <= static_cast<int>(level_); ++l) out.push_back(static_cast<Level>(l));
  return out;
}

// Formatting and writing happen under the hook's lock, so entries from several threads reach its
// writer one after another.
void LevelHook::Fire(const Entry& entry) {
  std::lock_guard lock(mu_);
  writer_->Write(formatter_->Format(entry));
}

std::shared_ptr<Logger> Default() {
  // The empty deleter is required: the pointer refers to the process logger, which must not be
  // freed when the last copy goes.
  static std::shared_ptr<Logger> lg(&Std(), [](Logger*) {});
  return lg;
}

void Log(Level level, std::string_view msg) { Std().Emit(level, msg, {}); }

bool Enabled(Level level) { return Std().Enabled(level); }

void LogFields(Level level, std::string_view msg, Fields fields) {
  Std().Emit(level, msg, std::move(fields));
}

void InitStdoutLogger(std::string_view level, std::string_view format, bool silence, bool color) {
  // Level and format are checked before `silence` is looked at, so bad names throw even for a
  // silent console.
  Level lv = ParseLevel(level);
  auto formatter = GetFormatter(format, color);
  std::shared_ptr<LevelHook> console;
  if (!silence) {
    console = std::make_shared<LevelHook>(lv, formatter, std::make_unique<StderrWriter>());
  }
  Std().Configure(std::move(console));
}

void HookFileLogger(const std::string& path, std::string_view level, std::string_view format) {
  if (path.empty()) return;
  Level lv = ParseLevel(level);
  // Colour stays off to keep terminal escape codes out of the file.
  auto formatter = GetFormatter(format, false);
  Std().AddHook(std::make_shared<LevelHook>(lv, formatter, std::make_unique<FileWriter>(path)));
}

namespace {

void HookDebugLogAs(const std::string& program, const std::string& dir) {
  std::string name = program + "-" + base::Time::Now().Format(base::kFileStamp) + "-debug.log";
  std::string path = base::path::Join(dir, name);
  // The same string goes to the record and to the hook; building the name twice could take two
  // different times and leave RemoveDebugLog with the wrong file.
  Std().SetDebugLogPath(path);
  HookFileLogger(path, "debug", "text");
}

}  // namespace

void HookDebugLog(const std::string& dir) { HookDebugLogAs("zuvak", dir); }

void HookDavidoDebugLog() {
  const char* dir = std::getenv("GAUSSLOG");
  // A std::string must not be built from a null pointer, so an unset variable becomes an empty
  // directory.
  HookDebugLogAs("davido", dir != nullptr ? dir : "");
}

std::string DebugLogPath() { return Std().DebugLogPath(); }

void RemoveDebugLog() {
  std::string path = Std().DebugLogPath();
  if (path.empty()) return;
  const char* skip = std::getenv(consts::kEnvSkipDeleteDebugLog);
  // Only the word "true", in any letter case, keeps the file; a value such as "1" does not.
  if ((skip != nullptr && base::ToLower(skip) == "true") || KeepDebugLog.load()) {
    Debug("skip delete debug log");
    return;
  }
  // Has to come before the unlink: this message goes to the debug log itself, and a write after
  // the deletion would create the file again.
  Debugf("clear debug log: %s", path);
  if (Std().ClaimRemoval()) ::unlink(path.c_str());
}

std::shared_ptr<Logger> WrapHostUser(std::shared_ptr<Logger> lg, std::string_view host,
                                     std::string_view user) {
  // The prefix is built now and captured by value, because the views may not outlive this call.
  // When wrappers are nested, the inner logger's prefix ends up first, as it is added last.
  std::string prefix = "[" + std::string(host) + "][" + std::string(user) + "] ";
  return std::make_shared<WrapLogger>(
      std::move(lg), [prefix](std::string_view msg) { return prefix + std::string(msg); });
}

void ResetForTest() {
  Std().Reset();
  // The flag lives outside StandardLogger, so Reset does not touch it.
  KeepDebugLog = false;
}

}  // namespace zuvak::logger
