#include "core/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "core/logger_hooks.h"

namespace zuvak::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Replaces every time stamp 2024-05-14T14:25:55.123 by "T" so that lines compare exactly.
std::string NoStamps(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool stamp = i + 23 <= s.size() && s[i + 4] == '-' && s[i + 7] == '-' && s[i + 10] == 'T' &&
                 s[i + 13] == ':' && s[i + 16] == ':' && s[i + 19] == '.' &&
                 std::isdigit(static_cast<unsigned char>(s[i]));
    if (stamp) {
      out += 'T';
      i += 23;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    char tmpl[] = "/tmp/logger_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ResetForTest();
    unsetenv("ZUVAK_SKIP_DELETE_DEBUG_LOG");
    unsetenv("NO_COLOR");
    fs::remove_all(dir_);
  }

  // What the process logger writes to standard error while `fn` runs.
  template <typename F>
  std::string Stderr(F fn) {
    CaptureStderr();
    fn();
    return GetCapturedStderr();
  }

  fs::path dir_;
};

TEST_F(LoggerTest, InitialFormBeforeTheConsoleIsConfigured) {
  std::string out = Stderr([] {
    Debug("hidden");
    Warnf("ignore invalid env %q=%q", "A", "10");
  });
  // time="2024-05-14T14:25:55+08:00" level=warning msg="ignore invalid env \"A\"=\"10\""
  ASSERT_TRUE(out.starts_with("time=\"")) << out;
  EXPECT_TRUE(out.ends_with("\" level=warning msg=\"ignore invalid env \\\"A\\\"=\\\"10\\\"\"\n"))
      << out;
  EXPECT_EQ(out.find("hidden"), std::string::npos);
}

TEST_F(LoggerTest, ColouredConsoleWhateverNoColorSays) {
  setenv("NO_COLOR", "1", 1);  // and standard error is no terminal here
  InitStdoutLogger("info", "text", false, true);
  std::string out = Stderr([] {
    Debug("hidden");
    Info("hello\n");
    Warnf("%d%% done", 50);
    LogFields(Level::kError, "failed", {{"error", "boom"}, {"a", "1"}});
  });
  std::string pad(44 - 5, ' ');
  EXPECT_EQ(NoStamps(out), "\x1b[36mINFO\x1b[0m[T] hello" + pad + "\n" +
                               "\x1b[33mWARN\x1b[0m[T] 50% done" + std::string(44 - 8, ' ') + "\n" +
                               "\x1b[31mERRO\x1b[0m[T] failed" + std::string(44 - 6, ' ') +
                               " \x1b[31ma\x1b[0m=1 \x1b[31merror\x1b[0m=boom\n");
}

TEST_F(LoggerTest, PlainConsoleAndLevelFilter) {
  InitStdoutLogger("WARNING", "text", false, false);
  std::string out = Stderr([] {
    Info("not shown");
    Warn("careful");
    Warn("n=", 3, 4);  // values joined as Go's Sprint joins them
    Error("broken\nline");
  });
  EXPECT_EQ(NoStamps(out),
            "time=T level=warning msg=careful\n"
            "time=T level=warning msg=n=3 4\n"
            "time=T level=error msg=broken\nline\n");
}

// Counts how often an entry's arguments are turned into text.
struct Counted {
  int* formatted;
  std::string String() const {
    ++*formatted;
    return "x";
  }
};

TEST_F(LoggerTest, EntriesNoOutputTakesAreNotFormatted) {
  int formatted = 0;
  const Counted v{&formatted};
  const auto log_all = [&] {
    Debug(v);
    Debugf("%s", v);
    Info(v);
    Warnf("%s", v);
    Error(v);
  };
  struct Step {
    const char* what;
    std::function<void()> setup;
    int want;  // entries formatted by log_all
  };
  const std::vector<Step> steps = {
      {"initial form: info and above", [] {}, 3},
      {"console at warning", [] { InitStdoutLogger("warning", "text", false, false); }, 2},
      {"a debug file as well", [&] { HookFileLogger((dir_ / "d.log").string(), "debug", "text"); },
       5},
      {"reset, then a silenced console",
       [] {
         ResetForTest();
         InitStdoutLogger("info", "text", true, false);
       },
       0},
  };
  for (const auto& step : steps) {
    step.setup();
    formatted = 0;
    Stderr(log_all);
    EXPECT_EQ(formatted, step.want) << step.what;
  }
  EXPECT_FALSE(Enabled(Level::kPanic));
}

TEST_F(LoggerTest, JsonFormWithSortedKeys) {
  InitStdoutLogger("debug", "json", false, true);
  std::string out = Stderr([] {
    Debug("a<b & \"c\"\n");
    LogFields(Level::kWarning, "m", {{"zeta", "z"}, {"error", "boom"}, {"msg", "clash"}});
  });
  EXPECT_EQ(NoStamps(out),
            "{\"level\":\"debug\",\"msg\":\"a\\u003cb \\u0026 \\\"c\\\"\\n\",\"time\":\"T\"}\n"
            "{\"error\":\"boom\",\"fields.msg\":\"clash\",\"level\":\"warning\",\"msg\":\"m\","
            "\"time\":\"T\",\"zeta\":\"z\"}\n");
}

TEST_F(LoggerTest, SilenceLeavesTheConsoleQuietButFilesGetEntries) {
  InitStdoutLogger("info", "text", true, true);
  fs::path file = dir_ / "out.log";
  HookFileLogger(file, "info", "text");
  std::string out = Stderr([] {
    Info("to the file");
    Debug("below the file's level");
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(NoStamps(ReadFile(file)), "time=T level=info msg=to the file\n");
}

TEST_F(LoggerTest, LogFileGetsJsonAndCreatesItsDirectory) {
  InitStdoutLogger("info", "json", false, true);
  fs::path file = dir_ / "a" / "b" / "out.log";
  HookFileLogger(file, "info", "json");
  std::string out = Stderr([] { Info("x"); });
  EXPECT_EQ(NoStamps(out), "{\"level\":\"info\",\"msg\":\"x\",\"time\":\"T\"}\n");
  EXPECT_EQ(NoStamps(ReadFile(file)), "{\"level\":\"info\",\"msg\":\"x\",\"time\":\"T\"}\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LoggerTest, BadLevelsAndFormatsChangeNothing) {
  try {
    GetFormatter("JSON", true);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid log format: \"JSON\"");
  }
  EXPECT_THROW(InitStdoutLogger("loud", "text", false, true), std::exception);
  EXPECT_THROW(InitStdoutLogger("info", "xml", false, true), std::exception);
  EXPECT_THROW(HookFileLogger((dir_ / "f.log").string(), "loud", "text"), std::exception);
  HookFileLogger("", "loud", "xml");  // an empty path does nothing at all
  // Still the initial form.
  std::string out = Stderr([] { Info("still initial"); });
  EXPECT_TRUE(out.starts_with("time=\"")) << out;
  EXPECT_EQ(ParseLevel("Warn"), Level::kWarning);
  EXPECT_EQ(ParseLevel("TRACE"), Level::kTrace);
}

TEST_F(LoggerTest, UnopenableLogFileLosesEntriesOnly) {
  InitStdoutLogger("info", "text", false, false);
  std::ofstream(dir_ / "plain") << "x";
  HookFileLogger((dir_ / "plain" / "out.log").string(), "info", "text");
  std::string out = Stderr([] { Info("goes on"); });
  EXPECT_NE(NoStamps(out).find("time=T level=info msg=goes on\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mkdir"), std::string::npos) << out;
  // Later entries try the file again and report the failed open.
  out = Stderr([] { Info("again"); });
  EXPECT_NE(out.find("failed to open logfile: " + (dir_ / "plain" / "out.log").string()),
            std::string::npos)
      << out;
}

TEST_F(LoggerTest, DebugLogKeepsEverythingAndIsRemovedAfterSuccess) {
  InitStdoutLogger("info", "text", false, true);
  HookDebugLog(dir_.string());
  std::string path = DebugLogPath();
  std::string name = fs::path(path).filename().string();
  // zuvak-2024-05-14T14_25_55-debug.log
  ASSERT_EQ(name.size(), std::string("zuvak-2024-05-14T14_25_55-debug.log").size()) << name;
  EXPECT_EQ(name.substr(0, 6), "zuvak-");
  EXPECT_EQ(name.substr(16, 1), "T");
  EXPECT_EQ(name.substr(19, 1), "_");
  EXPECT_TRUE(name.ends_with("-debug.log"));
  std::string out = Stderr([] {
    Debug("only in the file");
    Info("both");
  });
  EXPECT_EQ(out.find("only in the file"), std::string::npos);
  EXPECT_EQ(NoStamps(ReadFile(path)),
            "time=T level=debug msg=only in the file\ntime=T level=info msg=both\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RemoveDebugLog();
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LoggerTest, DebugLogKeptWhenAsked) {
  InitStdoutLogger("info", "text", false, true);
  HookDebugLog(dir_.string());
  setenv("ZUVAK_SKIP_DELETE_DEBUG_LOG", "True", 1);
  RemoveDebugLog();
  ASSERT_TRUE(fs::exists(DebugLogPath()));
  EXPECT_NE(ReadFile(DebugLogPath()).find("msg=skip delete debug log"), std::string::npos);

  unsetenv("ZUVAK_SKIP_DELETE_DEBUG_LOG");
  KeepDebugLog = true;
  RemoveDebugLog();
  EXPECT_TRUE(fs::exists(DebugLogPath()));
  KeepDebugLog = false;
  RemoveDebugLog();
  EXPECT_FALSE(fs::exists(DebugLogPath()));
}

TEST_F(LoggerTest, NoDebugLogNothingToRemove) {
  RemoveDebugLog();
  EXPECT_EQ(DebugLogPath(), "");
}

TEST_F(LoggerTest, WrapHostUserPrefixesAndKeepsPercentSigns) {
  InitStdoutLogger("debug", "text", false, false);
  auto lg = WrapHostUser(Default(), "10.0.0.5", "omm");
  std::string out = Stderr([&] {
    lg->Info("100% done");
    lg->Warnf("port %d busy", 5432);
    WrapHostUser(lg, "h", "u")->Debug("nested");
  });
  EXPECT_EQ(NoStamps(out),
            "time=T level=info msg=[10.0.0.5][omm] 100% done\n"
            "time=T level=warning msg=[10.0.0.5][omm] port 5432 busy\n"
            "time=T level=debug msg=[10.0.0.5][omm] [h][u] nested\n");
}

TEST(LevelHook, LevelsFromPanicDown) {
  LevelHook hook(Level::kWarning, GetFormatter("text", false), nullptr);
  EXPECT_EQ(hook.Levels(),
            (std::vector<Level>{Level::kPanic, Level::kFatal, Level::kError, Level::kWarning}));
}

}  // namespace
}  // namespace zuvak::logger
