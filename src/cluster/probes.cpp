// Host probes of an instance: role from the server's state file, the HA component's process, the
// service address, and the shared-storage tool's cipher text of the database password.
#include <re2/re2.h>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/instance.h"
#include "core/encrypt.h"
#include "core/logger.h"
#include "core/util.h"

namespace zuvak::clusterinfo {

// The role is the first byte of the state file, which od prints as two hex digits. 01 and 02 both
// map to primary, while 00 and 05 are accepted but name no role. Anything else, such as 06 or
// empty output, throws instead of guessing.
std::string Instance::GetRoleFromVodavStateFile(const base::Context& ctx) {
  const auto out = ExecMixin->ExecCommand(
      ctx, base::Sprintf("od -An -N1 -t x1 %s",
                         util::ShellQuote(base::path::Join(DBServer->DataDir, "gaussdb.state"))));
  static const std::map<std::string, std::string_view, std::less<>> kRoles = {
      {"00", "unknown"},
      {"01", config::kRolePrimary},
      {"02", config::kRolePrimary},
      {"03", config::kRoleStandby},
      {"04", config::kRoleCascadeStandby},
      {"05", "unknown"},
      {"08", config::kRoleStandby},
  };
  const auto it = kRoles.find(out.Stdout);
  if (it == kRoles.end()) {
    throw base::Error(base::Sprintf(
        "parse role from gaussdb.state error, not an available role type: %s", out.Stdout));
  }
  const std::string role(it->second);
  L()->Debugf("parse role from gaussdb.state in node[%s] is: %s", DBServer->Host, role);
  return role;
}

// "unknown" leaves the recorded role as it is, so a server in a passing state does not lose it.
void Instance::InitRoleFromVodavStateFile(const base::Context& ctx) {
  const std::string role = GetRoleFromVodavStateFile(ctx);
  if (role != "unknown") DBServer->Role = role;
}

// The final `|| true` turns grep's failure on no match into empty output. A missing process and a
// missing user therefore both return `p` as it was constructed, without an error.
HAProcess Instance::GetHAProcess(const base::Context& ctx) {
  const auto out = ExecMixin->ExecCommand(
      ctx, base::Sprintf("id -u %[1]s >/dev/null && ps -o pid,cmd -u %[1]s|grep -v grep|grep -E "
                         "\"*/vyxha -c*\" || true",
                         util::ShellQuote(DBServer->User)));
  HAProcess p;
  const std::string text(base::TrimSpace(out.Stdout));
  if (text.empty()) return p;
  p.HasProcess = true;
  // For "4321 /opt/ha/vyxha -c /etc/ha.conf" the PID is 4321, the install directory /opt/ha and
  // the configuration path /etc/ha.conf. With several matching processes, the first line supplies
  // the PID and the program.
  const auto blank = text.find(' ');
  const auto words =
      blank == std::string::npos ? std::vector<std::string>{} : base::Fields(text.substr(blank));
  if (words.empty()) throw base::Error("bad format of ps result: " + text);
  p.PID = text.substr(0, blank);
  p.InstallDir = words[0];
  if (p.InstallDir.ends_with("/vyxha")) {
    p.InstallDir.resize(p.InstallDir.size() - std::string_view("/vyxha").size());
  }
  // Without "-c", or with nothing after it, ConfPath stays unset and the process still counts as
  // found.
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] != "-c") continue;
    if (i + 1 < words.size()) p.ConfPath = words[i + 1];
    break;
  }
  return p;
}

bool Instance::CheckVIPActive(const base::Context& ctx, const std::string& address) {
  // Needed for more than speed: a host that lists no addresses makes the script's printf emit one
  // empty line, which an empty address would match.
  if (address.empty()) return false;
  // Whole addresses only: 10.0.0.1 is not up because 10.0.0.10 is.
  const std::string script = base::Sprintf(
      "#!/bin/bash\n"
      "vip=%s\n"
      "if command -v ip >/dev/null 2>&1; then\n"
      "  addrs=$(ip -o addr show | awk '{print $4}' | cut -d/ -f1)\n"
      "elif command -v ifconfig >/dev/null 2>&1; then\n"
      "  addrs=$(ifconfig | awk '{for (i = 1; i < NF; i++) if ($i == \"inet\" || $i == "
      "\"inet6\") {a = $(i + 1); if (a == \"addr:\") a = $(i + 2); sub(/^addr:/, \"\", a); "
      "sub(/\\/.*/, \"\", a); print a}}')\n"
      "fi\n"
      "if printf '%%s\\n' \"$addrs\" | grep -qxF -- \"$vip\"; then echo alive; fi\n",
      util::ShellQuote(address));
  // The script prefers ip and falls back to ifconfig; with neither the list is empty and the
  // address counts as down. In grep, -x demands the whole line and -F takes the dots literally.
  const auto out = ExecMixin->UserExecAsScript(ctx, script);
  return base::TrimSpace(out.Stdout) == "alive";
}

// The stored password is decrypted here and handed to the tool, which encrypts it in its own
// format.
std::string Instance::DsscmdEncrypt(const base::Context& ctx) {
  const std::string password = encrypt::Decrypt(DBPassword);
  // Entry and confirmation on standard input: the password never enters the command text.
  const auto out = ExecMixin->UserExecute(
      ctx,
      base::Sprintf(". ~/%s; %s encrypt", ".zuvak_vyxdb_env", util::ShellQuote(BinPath("dsscmd"))),
      {executor::WithStdin(password + "\n" + password + "\n"), executor::WithDontLogCmd(true)});
  // The dot does not match a newline, so the capture ends with the line: "Cipher: abc=" yields
  // "abc=".
  static const re2::RE2 kCipher(R"(Cipher:\s*(.*))");
  std::string cipher;
  if (!re2::RE2::PartialMatch(out.Stdout, kCipher, &cipher)) {
    throw base::Error(base::Sprintf("not found cipher in dsscmd encrypt result: %q", out.Stdout));
  }
  return cipher;
}

}  // namespace zuvak::clusterinfo
