// In-process runs of zuvak's command tree for tests: a private metadata home, the tree built as at
// start-up, standard output captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "commands/root.h"
#include "core/file.h"
#include "core/logger.h"
#include "topology/metadata.h"

namespace zuvak::testing {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = file::TempDir();
    home_ = dir_ + "/home";
    ::setenv("ZUVAK_HOME", home_.c_str(), 1);
    ::setenv("LANG", "C", 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::unsetenv("ZUVAK_SOURCE_SERVER");
    ::unsetenv("ZUVAK_EXPERIMENTAL");
    log_path_ = dir_ + "/test.log";
    logger::HookFileLogger(log_path_, "debug", "text");
  }
  void TearDown() override {
    logger::ResetForTest();
    metadata::ResetForTest();
    ::unsetenv("ZUVAK_HOME");
    std::filesystem::remove_all(dir_);
  }

  // Builds the tree as the program does and runs it on `args`; returns standard output. The
  // command's error is rethrown.
  std::string Run(std::vector<std::string> args) {
    metadata::ResetForTest();
    // Each run sets up its loggers again: only the test's file keeps the lines.
    logger::ResetForTest();
    logger::HookFileLogger(log_path_, "debug", "text");
    commands::InitCmds();
    std::ostringstream out;
    auto& root = commands::RootCmd();
    root.SetOut(&out);
    args.insert(args.end(), {"--silence", "--disable-debug-log"});
    root.SetArgs(args);
    root.ExecuteC();
    return out.str();
  }
  std::string Logged() const {
    return file::IsExist(log_path_) ? file::ReadContent(log_path_) : std::string();
  }
  std::string ProfileDir() const { return home_ + "/profile/os"; }

  std::string dir_, home_, log_path_;
};

}  // namespace zuvak::testing
