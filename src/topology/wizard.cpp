/*
 * Interactive answers are turned into a cluster topology and written out as YAML. CreateConfig
 * sets the order: global settings first, then one server per round, then the file, so an exception
 * during the questions leaves the target path untouched. promptForSSHOpt supplies the login
 * details of servers that are not this machine and remembers them in a process-wide table, which
 * its later calls offer for reuse. That table is used here under one mutex, and no question is
 * asked while the mutex is held.
 */
#include "topology/wizard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <ostream>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/time.h"
#include "cli/prompter/prompter.h"
#include "core/color.h"
#include "core/encrypt.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/homedir.h"
#include "core/i18n.h"
#include "core/workdir.h"
#include "topology/codec.h"
#include "topology/hooks.h"
#include "topology/metadata.h"

namespace zuvak::templates {

using i18n::T;

namespace {

// Serves both as a menu entry and as the initial value of `upstream`. It cannot equal an IPv4
// address, so comparing with it tells a chosen standby from one still to be typed in.
constexpr const char* kNewUpstream = "use the new IP address";

std::mutex& TableMutex() {
  static std::mutex mu;
  return mu;
}

void ErrorMsg(std::ostream& err, const std::string& msg) {
  err << color::Sprint(31, "Error: " + msg) << "\n";
}

std::string Banner(const std::string& text) {
  return base::Sprintf("================%s================", text);
}

std::string AbsPath(const std::string& path) {
  if (base::path::IsAbs(path)) return base::path::Clean(path);
  return base::path::Join(file::Getwd(), path);
}

// A name that is stored, or that could not be a directory of its own, is asked again.
std::string AskClusterName(prompter::Prompter& p, std::ostream& err) {
  for (;;) {
    const std::string name =
        p.PromptWithDefault(config::Machine().GetRandomName(), T("Please enter cluster name"));
    try {
      // A throw here counts as a refused answer: its text is shown and the question is repeated,
      // so a bad name does not end the wizard.
      metadata::CheckClusterName(name);
    } catch (const std::exception& e) {
      ErrorMsg(err, e.what());
      continue;
    }
    if (!metadata::Exist(name)) return name;
    ErrorMsg(err, base::Sprintf("cluster name %s already exist, please enter another one", name));
  }
}

}  // namespace

// Built on the first call and kept for the life of the process. The returned reference carries no
// lock; the uses below take TableMutex() around each access.
std::map<std::string, std::shared_ptr<config::SSHOption>>& SSHOptionTable() {
  static std::map<std::string, std::shared_ptr<config::SSHOption>> table;
  return table;
}

std::string DefaultConfigName() {
  return base::Sprintf("config.%s.yaml", base::Time::Now().Format(base::kFileStamp));
}

std::shared_ptr<config::SSHOption> promptForSSHOpt(const std::string& host) {
  auto p = prompter::Current();
  // The host names are copied so that the lock is released before the prompts. An answer may take
  // minutes, and the same thread locks the non-recursive mutex again further down.
  std::vector<std::string> hosts;
  {
    std::lock_guard<std::mutex> lock(TableMutex());
    for (const auto& [h, opt] : SSHOptionTable()) hosts.push_back(h);
  }
  if (!hosts.empty() &&
      p->PromptForConfirm(false, T("Do you want to reuse SSH configurations from other servers"))) {
    const std::string from = p->PromptForChoice(hosts, T("Please choose a server"));
    std::lock_guard<std::mutex> lock(TableMutex());
    // Only the pointer is copied, so a later change made through one host's record shows up for
    // the other host too. An earlier entry for `host` is replaced.
    auto opt = SSHOptionTable()[from];
    SSHOptionTable()[host] = opt;
    return opt;
  }
  auto opt = std::make_shared<config::SSHOption>();
  opt->User = p->PromptWithDefault("root", T("[SSH] Please enter ssh user"));
  opt->Port = p->PromptForIntWithDefault(22, T("[SSH] Please enter ssh port"));
  const std::string kind =
      p->PromptForChoice({"Password", "KeyFile"}, T("[SSH] Please choice an auth method: "));
  if (kind == "Password") {
    opt->Password =
        encrypt::Encrypt(p->PromptForPassword(T("[SSH] Please enter ssh password"), false));
  } else {
    const std::string home = homedir::HomeDir();
    // Without a home directory there is no path to suggest, so an answer is required. With
    // /home/omm the suggestion is /home/omm/.ssh/id_rsa.
    opt->KeyFile = home.empty()
                       ? p->PromptForNotEmpty(T("[SSH] Please enter key file path"), nullptr)
                       : p->PromptWithDefault(base::Sprintf("%s/.ssh/id_rsa", home),
                                              T("[SSH] Please enter key file path"));
    // Masked like every other secret, and may stay empty.
    const std::string phrase = p->PromptForPassword(T("Please enter passphrase (optional)"), true);
    if (!phrase.empty()) opt->Passphrase = encrypt::Encrypt(phrase);
  }
  std::lock_guard<std::mutex> lock(TableMutex());
  SSHOptionTable()[host] = opt;
  return opt;
}

void CreateConfig(const std::string& output, std::ostream& out, std::ostream& err) {
  // Settled before the first question, so the stamp in a default name is the time the wizard
  // began, not the time it wrote the file.
  const std::string path = AbsPath(output.empty() ? DefaultConfigName() : output);
  auto p = prompter::Current();

  config::Config cfg;
  cfg.Global = std::make_shared<config::Global>();
  config::Global& g = *cfg.Global;
  g.ClusterName = AskClusterName(*p, err);
  g.User = p->PromptWithDefault("omm", T("Please enter system username"));
  g.Group = p->PromptWithDefault(g.User, T("Please enter group of user"));
  g.DBPassword = encrypt::Encrypt(p->AskDBPassword());
  g.DBPort = p->PromptForPortWithDefault(26000, T("Please enter db port (range 1024~65535)"));
  g.BaseDir =
      p->PromptWithDefault("/opt/vyxdb", T("Please enter vyxdb base dir (which should be empty)"));
  if (p->PromptForConfirm(false, T("Do you want to intall cm component"))) {
    // Created only after a yes. Dir follows the base directory just entered: the default
    // /opt/vyxdb gives /opt/vyxdb/cm.
    g.CMOption = std::make_shared<config::CMOption>();
    g.CMOption->Dir = g.BaseDir + "/cm";
    g.CMOption->CmServerPort = 15300;
  }
  err << color::Sprint(32, T("And then, let's add some db servers")) << "\n";

  bool has_primary = false;
  std::map<std::string, int64_t> zone_priority;
  int64_t next_priority = 1;
  for (int n = 1;; ++n) {
    out << Banner(base::Sprintf("db server %d", n)) << "\n";
    auto s = std::make_shared<config::DBServer>();
    s->Host = p->PromptForIPv4(T("Please enter server ip (IPv4 only)"));
    bool local = false;
    try {
      local = config::Machine().IsLocalIP(s->Host);
    } catch (const std::exception&) {
      base::Wrap("failed check local ip");
    }
    std::vector<std::string> roles = {"standby", "cascade_standby"};
    // "primary" leads the menu until one server has taken it and is then no longer offered, so
    // that a second server cannot pick it.
    if (!has_primary) roles.insert(roles.begin(), "primary");
    s->Role = p->PromptForChoice(roles, T("Please choose db role"));
    has_primary = has_primary || s->Role == "primary";
    if (s->Role == "cascade_standby") {
      std::vector<std::string> standbys;
      for (const auto& prev : cfg.DBServers) {
        if (prev->Role == "standby") standbys.push_back(prev->Host);
      }
      // Only standbys from earlier rounds can be listed. If there are none, the menu is skipped,
      // `upstream` keeps this value and the address is asked for directly.
      std::string upstream = kNewUpstream;
      if (!standbys.empty()) {
        standbys.push_back(kNewUpstream);
        upstream = p->PromptForChoice(standbys, T("Please choose upstream standby server ip"));
      }
      s->UpstreamHost = upstream == kNewUpstream
                            ? p->PromptForIPv4(T("Please enter upstream standby server ip"))
                            : upstream;
    }
    s->AzName = p->PromptWithDefault("AZ1", T("Please enter available zone name"));
    // A zone has one priority, set by its first server. Accepting 1 for AZ1 makes 2 the next
    // suggestion; answering 5 for AZ2 makes it 6; another server in AZ1 then gets 1 without a
    // question.
    if (auto it = zone_priority.find(s->AzName); it != zone_priority.end()) {
      s->AzPriority = it->second;
    } else {
      s->AzPriority = p->PromptForIntWithDefault(
          next_priority, base::Sprintf(T("Please enter zone(%q) priority"), s->AzName));
      zone_priority[s->AzName] = s->AzPriority;
      next_priority = s->AzPriority + 1;
    }
    if (!local) s->SSHOption = promptForSSHOpt(s->Host);
    out << Banner(" end ") << "\n";
    cfg.DBServers.push_back(s);
    if (!p->PromptForConfirm(false, T("Do you want to add another db server"))) break;
  }

  // Scrambled passwords inside: readable by the owner only, also when the file existed.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) throw file::PathError("open", path, errno);
  // The mode passed to open() counts only for a file it creates; an existing one keeps its old
  // bits. Setting them on the descriptor before WriteFd keeps the passwords out of a file with
  // wider access.
  if (::fchmod(fd.get(), 0600) != 0) throw file::PathError("chmod", path, errno);
  file::WriteFd(fd.get(), config::ToYaml(cfg), path);
  out << base::Sprintf("Generate %s successfully\n", path);
}

}  // namespace zuvak::templates
