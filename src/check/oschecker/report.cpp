// The engine's outputs: result rows with the cross-host agreement rule, the results table and
// the fix script.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "check/oschecker/oschecker.h"
#include "cli/tui/tui.h"
#include "core/color.h"
#include "core/i18n.h"
#include "core/logger.h"

namespace zuvak::oschecker {
namespace {

using i18n::T;

// Items whose values must agree across hosts.
const std::set<CheckItemNumber> kConsistentItems = {1, 2, 3, 4, 12};

// Text that is no number counts as 0 after a warning, so next to a real timestamp it shows up as a
// huge difference and makes the row abnormal.
int64_t Timestamp(logger::Logger& lg, const std::string& text) {
  try {
    return base::Atoi(text);
  } catch (const base::Error&) {
    lg.Warnf("date result %q not a valid timestamp", text);
    return 0;
  }
}

// Colour off for one scope, as it was afterwards.
class NoColor {
 public:
  // The old setting is read in the initialiser list, before the body changes it. With `on` false
  // the guard leaves the setting alone at both ends.
  explicit NoColor(bool on) : on_(on), was_(color::Enabled()) {
    if (on_) color::SetEnabled(false);
  }
  ~NoColor() {
    if (on_) color::SetEnabled(was_);
  }

 private:
  bool on_;
  bool was_;
};

// A whole write of `text` to `fd`.
void WriteAll(int fd, const std::string& text, const std::string& path) {
  // write may take only part of the text, so each round starts at the bytes already done: if 4 of
  // 10 are taken, the next call sends 6 from offset 4. An interrupted call is repeated. On other
  // errors it throws, and closing fd stays with the caller.
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error(base::Sprintf("write %s: %s", path, std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::vector<std::vector<std::string>> OSChecker::GetResults() {
  std::vector<std::vector<std::string>> rows;
  if (result_map_.empty()) return rows;
  // Sorts the stored options in place, so the rows follow the item numbers and not the order they
  // were given in.
  std::sort(cmd_opt_.ItemNumbers.begin(), cmd_opt_.ItemNumbers.end());
  for (const CheckItemNumber item : cmd_opt_.ItemNumbers) {
    auto it = result_map_.find(item);
    // Items that a cancellation kept from starting have no entry and get no row.
    if (it == result_map_.end()) continue;
    for (const auto& [name, hosts] : it->second) {
      MsgLevel level = consts::kMsgLevelOK;
      std::vector<std::pair<std::string, std::string>> texts;  // host, text
      for (const auto& [host, result] : hosts) {
        // The worst host sets the level of the whole row.
        level = std::max(level, result.Level());
        texts.emplace_back(host, result.getMessage(detail_lvl_));
      }
      std::string msg;
      // Hosts are compared only when each is OK by itself; otherwise the branch below shows their
      // own messages. The first host in map order is the reference, and a single host has nothing
      // to be compared with.
      if (level == consts::kMsgLevelOK && kConsistentItems.count(item) > 0 && !texts.empty()) {
        const auto& [ref_host, ref_text] = texts.front();
        for (size_t i = 1; i < texts.size(); ++i) {
          const auto& [host, text] = texts[i];
          if (text == ref_text) continue;
          MsgLevel differ = consts::kMsgLevelAbnormal;
          if (name == "Check_Time_Consistency") {
            // Clocks are read at slightly different moments, so small gaps are allowed: against
            // 100, a host at 101 agrees, 102 gives a warning and 103 is abnormal. For the other
            // checkers differing text is abnormal at once.
            const int64_t diff = std::llabs(Timestamp(*lg_, ref_text) - Timestamp(*lg_, text));
            if (diff <= 1) continue;
            if (diff <= 2) differ = consts::kMsgLevelWarning;
          }
          msg = base::Sprintf(
              "%[5]s values are not equal between %[1]s and %[3]s:\n[%[1]s]: "
              "%[2]s\n[%[3]s]: %[4]s",
              ref_host, ref_text, host, text, name);
          lg_->Warn(msg);
          level = differ;
          break;
        }
      } else if (level >= consts::kMsgLevelWarning) {
        for (const auto& [host, text] : texts) {
          // Hosts with no text at the chosen detail level are left out of the message.
          if (text.empty()) continue;
          if (!msg.empty()) msg += "\n";
          msg += base::Sprintf("[%s]:\n%s", host, text);
        }
      }
      rows.push_back({base::Sprintf("%s.%s", consts::CheckItemString(item), name),
                      consts::MsgLevelString(level), msg});
    }
  }
  return rows;
}

void OSChecker::PrintResults(std::ostream& out, bool with_msg, bool no_color) {
  // In place before any text is built, the coloured script name near the end included.
  NoColor guard(no_color);
  auto rows = GetResults();
  if (rows.empty()) return;
  std::vector<std::string> headings = {"Item", "Level"};
  if (with_msg) headings.push_back("Message");
  const std::string warning = consts::MsgLevelString(consts::kMsgLevelWarning);
  const std::string abnormal = consts::MsgLevelString(consts::kMsgLevelAbnormal);
  const std::string exec_error = consts::MsgLevelString(consts::kMsgLevelExecuteError);
  int warnings = 0;
  int abnormals = 0;
  // The rows carry levels as text, so they are counted by comparing with the same strings. An
  // execution error counts as abnormal: rows at OK, warning and execution error give total 3,
  // abnormal 1, warning 1. Without messages the rows are cut to two columns to match the headings.
  for (auto& row : rows) {
    if (row[1] == warning) ++warnings;
    if (row[1] == abnormal || row[1] == exec_error) ++abnormals;
    if (!with_msg) row.resize(2);
  }
  out << "# Check Results\n";
  tui::PrintTableTo(out, headings, rows);
  out << base::Sprintf("Total count %d, abnormal count %d, warning count %d\n", rows.size(),
                       abnormals, warnings);
  if (abnormals > 0) {
    out << "Failed to check os, can\u2019t perform installation unless fix all the abnormal "
           "items.\nYou can use 'zuvak checkos -i ITEM --detail' to get detail message\n";
    if (!fix_script_.empty()) {
      out << base::Sprintf("Please check %s for commands to resolve.\n",
                           color::Sprint(32, fix_script_));
    }
  }
  out.flush();
}

// Appends, so reports of earlier runs stay in the file. Failures to open or write are only logged,
// which lets PrintAtEnd go on to the output stream.
void OSChecker::PrintToFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) {
    lg_->Errorf(T("write to %s: %s"), path,
                base::Sprintf("open %s: %s", path, std::strerror(errno)));
    return;
  }
  std::ostringstream text;
  PrintResults(text, true, true);
  try {
    WriteAll(fd, text.str(), path);
  } catch (const std::exception& e) {
    lg_->Errorf(T("write to %s: %s"), path, e.what());
  }
  ::close(fd);
}

void OSChecker::DumpFixCmds(std::ostream& out) const {
  out << "#!/usr/bin/env bash\n\n\n"
         "local_ips=$(ip addr | grep 'inet' | grep -v 'inet6\\|127.0.0.1' | grep -v grep | awk "
         "-F '/' '{print $1}' | awk '{print $2}')\n\n";
  for (const auto& [host, cmds] : fix_cmds_map_) {
    if (cmds.empty()) continue;
    out << base::Sprintf(
        "\n# fix suggestions for host: %[1]s\nfor ip in ${local_ips}; do\nif [[ \"${ip}\" == "
        "\"%[1]s\" ]]; then\n%[2]s\nexit 0\nfi\ndone\n",
        host, base::Join(cmds, "\n"));
  }
  // A failed stream stays failed, so one test at the end covers all the output above.
  if (!out) throw base::Error("write fix script failed");
}

void OSChecker::DumpFixCmdsToFile() {
  bool any = false;
  // Hosts without commands have entries too, so the lists are examined and not the size of the
  // map.
  for (const auto& [host, cmds] : fix_cmds_map_) any = any || !cmds.empty();
  if (!any) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%m%d.%H%M%S", &tm);
  const std::string name = base::Sprintf("root_fix_os.%s.sh", stamp);
  // Run as root on every host: nobody but the operator may change it on its way there.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  // The mode given to open applies only to a new file and is narrowed by the umask; fchmod sets it
  // on an existing file as well.
  if (fd < 0 || ::fchmod(fd, 0700) != 0) {
    // Built before close, which may change errno.
    const std::string err = base::Sprintf("open %s: %s", name, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    lg_->Errorf(T("create fix os script file, err: %s"), err);
    throw base::Error(err);
  }
  std::ostringstream text;
  try {
    // Rendered in memory first, so a failure while building the text leaves no half-written
    // commands in the file.
    DumpFixCmds(text);
    WriteAll(fd, text.str(), name);
  } catch (const std::exception& e) {
    lg_->Errorf(T("dump fix os script, err: %s"), e.what());
    ::close(fd);
    throw;
  }
  ::close(fd);
  lg_->Infof(T("write fix os script to %s success"), name);
  // Set last, so the report names a script only after it was written in full.
  fix_script_ = name;
}

}  // namespace zuvak::oschecker
