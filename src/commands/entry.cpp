#include "commands/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/wait_group.h"
#include "cli/tui/tui.h"
#include "commands/commands.h"
#include "commands/profiling.h"
#include "commands/root.h"
#include "commands/self/self.h"
#include "core/cleaner.h"
#include "core/color.h"
#include "core/consts.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/signals.h"
#include "core/version.h"
#include "remote/executor/ssh.h"
#include "upgrade/probes.h"

namespace zuvak::commands {

std::function<std::optional<semver::Version>()> GetLatestVersionHook = [] {
  return self::GetLatestVersion();
};

namespace {

// Looked up before any catalogue is bound, so it always prints in English.
const std::string& MultiErrorHeading() {
  static const std::string heading = i18n::T("The following errors occurred:");
  return heading;
}

void printErrorLine(std::ostream& out, const std::string& text) {
  if (text.empty()) return;  // an error without text has told the operator already
  out << color::Sprint(31, text) << "\n";
}

bool RunsVersionCheck(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "self" && std::string_view(argv[2]) == "upgrade") {
    return false;
  }
  const char* no_check = std::getenv(consts::kEnvNoCheckVersion);
  if (no_check != nullptr && std::string_view(no_check) == "true") return false;
  return version::Current().channel == "release";
}

// A standard stream the program was started without is held by /dev/null opened the other way
// round: writing to it still fails, and no file the program opens (a log) takes its number and
// receives its text.
void HoldClosedStdStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int got = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

}  // namespace

void writePrefixLine(std::ostream& out, const std::string& prefix, const std::string& text) {
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (!first) out << prefix;
    first = false;
    if (nl == std::string::npos) {
      out << text.substr(start) << "\n";
      return;
    }
    out << text.substr(start, nl - start + 1);
    start = nl + 1;
  }
}

void printMultiLineError(std::ostream& out, const std::exception_ptr& err) {
  const auto* multi = dynamic_cast<const base::MultiError*>(base::Get(err));
  if (multi == nullptr || multi->Errors().size() <= 1) {
    printErrorLine(
        out, base::ErrorText(multi != nullptr && multi->Errors().size() == 1 ? multi->Errors()[0]
                                                                             : err));
    return;
  }
  std::ostringstream text;
  text << MultiErrorHeading();
  for (const auto& member : multi->Errors()) {
    text << "\n -  ";
    std::ostringstream body;
    writePrefixLine(body, "    ", base::ErrorText(member));
    std::string s = body.str();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    text << s;
  }
  printErrorLine(out, text.str());
}

void InstallTerminalPrompters() {
  tui::InstallTerminalPrompter();
  executor::SetLoginPrompter(
      {[](const std::vector<std::string>& choices, const std::string& label) {
         return tui::PromptForChoice(choices, "%s", label);
       },
       [](const std::string& def, const std::string& label) {
         return tui::PromptWithDefault(def, "%s", label);
       },
       [](const std::string& label) { return tui::PromptForPassword(nullptr, "%s", label); }});
}

int Main(int argc, char** argv) {
  HoldClosedStdStreams();
  PrepareHeapProfiler(argc, argv);
  // Before any thread exists, so that only the listener ever takes these signals.
  signal::BlockExitSignals();
  version::SetProgramName("ZUVAK");
  MultiErrorHeading();
  consts::InitEnvValues();
  upgrade::RegisterHooks();

  std::vector<std::string> args(argv + 1, argv + argc);
  SetCommandLine(std::vector<std::string>(argv, argv + argc));
  InstallTerminalPrompters();
  bool check_version = RunsVersionCheck(argc, argv);

  base::WaitGroup wg;
  wg.Add(2);
  auto [done, close_done] = base::WithCancel(base::Context::Background());
  std::exception_ptr result;
  std::promise<bool> metadata_ready;
  auto metadata_future = metadata_ready.get_future();
  bool metadata_signalled = false;
  auto signal_metadata = [&](bool ok) {
    if (metadata_signalled) return;
    metadata_signalled = true;
    metadata_ready.set_value(ok);
  };

  std::optional<semver::Version> latest;
  auto check_latest = [&] {
    logger::Debug("check latest version");
    try {
      latest = GetLatestVersionHook();
    } catch (const std::exception& e) {
      logger::Debugf("failed to request latest version of zuvak: %s", e.what());
      latest.reset();
    }
  };
  // A check that may wait for the network runs beside the command; one that can only read the
  // cached answer runs after it, with no thread.
  std::thread version_task;
  const bool check_beside = check_version && self::LatestVersionMayRequest();
  if (check_beside) {
    wg.Add(1);
    version_task = std::thread([&] {
      if (metadata_future.get()) check_latest();
      wg.Done();
    });
  }
  // Its thread starts when the command begins its work (the root's pre-run): help and refused
  // flags start none.
  signal::StartNotify(wg, done, {}, true);

  // The command task runs on the main thread: a thread of its own would only add its start-up to
  // every run.
  try {
    InitCmds(signal_metadata);
    try {
      Execute(args);
    } catch (...) {
      result = errx::HumanizeError(std::current_exception());
    }
  } catch (...) {
    result = std::current_exception();
  }
  // The version task must never wait for a home that InitCmds did not reach.
  signal_metadata(false);
  close_done();
  wg.Done();

  wg.Wait();
  if (version_task.joinable()) version_task.join();
  if (check_version && !check_beside && metadata_future.get()) check_latest();

  cleaner::Clean();

  if (latest) {
    auto current = version::Current().SemVer();
    if (current && latest->RawVersion() != current->RawVersion() && current->LessThan(*latest)) {
      const auto& v = version::Current();
      std::cerr << color::Sprint(
                       33,
                       base::Sprintf(i18n::T("Warning: New version '%s' is available, you are "
                                             "using zuvak version '%s'.\nYou can upgrade "
                                             "zuvak via command: '%s self upgrade'\nYou can "
                                             "also set environment by 'export %s=true' to "
                                             "disable this warning"),
                                     latest->RawVersion(), v.major + "." + v.minor + "." + v.patch,
                                     argv[0], consts::kEnvNoCheckVersion))
                << "\n";
    }
  }

  if (!result) result = file::FlushStdout();
  int code = 0;
  if (result) {
    code = signal::ExitStatus(result);
    printMultiLineError(std::cerr, result);
  }
  if (color::Enabled()) std::cout << "\x1b[0m";
  std::cout.flush();
  std::cerr.flush();

  cleaner::SetExitStatus(code);
  if (code != 0) {
    logger::Debugf("exit with code: %d", code);
    return code;
  }
  logger::RemoveDebugLog();
  return 0;
}

}  // namespace zuvak::commands
