/*
 * Turns the static configuration found on a running host into a stored topology. Exec runs the
 * steps in a fixed order, and they share two members: cfg_, which decoding fills and the later
 * steps complete in place, and exec_, the connection made last, which the remote steps use and
 * which connect must therefore have set. The cluster's metadata directory is created only once the
 * completed configuration has passed Validate.
 */
#include "ops/manage.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <ostream>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "cli/prompter/prompter.h"
#include "cluster/clusterinfo.h"
#include "cluster/static_config.h"
#include "core/color.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/randname.h"
#include "topology/metadata.h"

namespace zuvak::manage {
namespace {

constexpr int kRed = 31;
constexpr int kGAUSSHOMEAttempts = 3;

// The variable as the user's own shell sets it: the profile lines of an installation follow the
// point where a .bashrc stops for shells that are not interactive.
std::string EnvCommand(const char* name) {
  // For GAUSSHOME this gives: bash -ic 'echo $GAUSSHOME' 2>/dev/null. The single quotes keep the
  // calling shell from expanding the variable too early, and dropping stderr hides what an
  // interactive shell prints when it has no terminal. The name goes in unquoted, so pass fixed
  // names, not input.
  return base::Sprintf("bash -ic 'echo $%s' 2>/dev/null", name);
}

}  // namespace

Manage::Manage(Option opt) : opt_(std::move(opt)), out_(&std::cout) {}

std::unique_ptr<Manage> New(Option opt) { return std::make_unique<Manage>(std::move(opt)); }

void Manage::red(const std::string& text) {
  *out_ << color::Sprint(kRed, text) << "\n" << std::flush;
}

// A name given in the options is taken without a question if it is valid and free. If it is
// invalid the check's exception leaves this method, whereas an invalid answer at the prompt is
// shown in red and asked again, without a limit on attempts.
void Manage::confirmCluster() {
  std::string question = "please input cluster name:";
  if (!opt_.ClusterName.empty()) {
    // The name becomes a directory of the metadata home.
    metadata::CheckClusterName(opt_.ClusterName);
    if (!metadata::Exist(opt_.ClusterName)) return;
    question = base::Sprintf("cluster name %q is already exist, please retype another name:",
                             opt_.ClusterName);
  }
  auto prompter = prompter::Current();
  while (true) {
    const std::string answer = prompter->PromptWithDefault(randname::GetRandomName(), question);
    try {
      metadata::CheckClusterName(answer);
    } catch (const std::exception& e) {
      red(e.what());
      continue;
    }
    if (metadata::Exist(answer)) {
      *out_ << base::Sprintf("cluster name %q is already exist\n", answer) << std::flush;
      continue;
    }
    opt_.ClusterName = answer;
    return;
  }
}

// The option is stored before the executor that refers to it is made. exec_ changes only after the
// connection test has passed, so a failed connect leaves the previous executor in place.
void Manage::connect(const base::Context& ctx, std::shared_ptr<config::SSHOption> opt) {
  logins_.push_back(opt);
  auto exec = executor::NewExecutor(*opt, logger::Default());
  exec->TestConnect(ctx);
  exec_ = std::move(exec);
}

// A failed download becomes a red message and false, which lets retrieveFile go on to another
// directory.
bool Manage::tryDownload(const base::Context& ctx, const std::string& home,
                         const std::string& local) {
  try {
    exec_->Download(ctx, base::path::Join(home, "bin", std::string(clusterinfo::kStaticConfigName)),
                    local);
    return true;
  } catch (const std::exception& e) {
    red(e.what());
    return false;
  }
}

std::pair<std::string, std::string> Manage::retrieveFile(const base::Context& ctx,
                                                         const std::string& dir) {
  const std::string local = base::path::Join(dir, std::string(clusterinfo::kStaticConfigName));
  // This command runs outside a try block, so its failure ends the method. An unset variable or a
  // failed download leads on to the questions instead.
  const std::string home = exec_->ExecCommand(ctx, EnvCommand("GAUSSHOME")).Stdout;
  if (!home.empty() && tryDownload(ctx, home, local)) return {local, home};
  auto prompter = prompter::Current();
  // A relative path uses up an attempt just as a failed download does; after the third the method
  // throws.
  for (int i = 0; i < kGAUSSHOMEAttempts; ++i) {
    const std::string answer = prompter->Prompt("please input the GAUSSHOME:");
    if (!answer.starts_with("/")) {
      red("GAUSSHOME must be an absolute path");
      continue;
    }
    if (tryDownload(ctx, answer, local)) return {local, answer};
  }
  throw errx::Errx(errx::ErrMaxRetries);
}

void Manage::retrieveDir(const base::Context& ctx, config::DBServer& server) {
  const std::vector<std::pair<const char*, std::string*>> vars = {
      {"GAUSSLOG", &server.LogDir}, {"GPHOME", &server.ToolDir}, {"PGHOST", &server.TmpDir}};
  // A command that fails still leaves its output in the field before the exception goes on, and
  // the variables after it are not read. Exec reports that and carries on with what was filled.
  for (const auto& [name, field] : vars) {
    try {
      *field = exec_->ExecCommand(ctx, EnvCommand(name)).Stdout;
    } catch (const executor::ExecError& e) {
      *field = e.Stdout();
      throw;
    }
  }
}

// Makes the first server's directories the cluster-wide ones, so that server must exist and be
// completed beforehand. The login is copied with its host cleared, because checkConn sets the host
// for each server.
void Manage::fixGlobal(const std::shared_ptr<config::SSHOption>& opt) {
  config::Global& g = *cfg_.Global;
  g.SSHOption = opt->Copy();
  g.SSHOption->Host.clear();
  g.User = opt_.Username;
  g.ClusterName = opt_.ClusterName;
  const config::DBServer& first = *cfg_.DBServers.front();
  g.AppDir = first.AppDir;
  g.DataDir = first.DataDir;
  g.LogDir = first.LogDir;
  g.ToolDir = first.ToolDir;
  g.TmpDir = first.TmpDir;
  if (g.EnableCM && !cfg_.CMServers.empty()) g.CMOption = cfg_.CMServers.front()->CMOption;
  // A failure here is only logged at debug level; Validate in Exec is the check that can stop the
  // takeover.
  try {
    cfg_.Tidy();
  } catch (const std::exception& e) {
    logger::Debugf("tidy the decoded topology: %s", e.what());
  }
}

// Every server gets its own copy of the login, since setting Host on a shared one would redirect
// the others. The first host that cannot be reached ends the method by exception, and exec_ is
// left pointing at the last host connected.
void Manage::checkConn(const base::Context& ctx, config::Config& cfg) {
  std::map<std::string, std::shared_ptr<config::DBServer>> by_host;
  for (const auto& server : cfg.DBServers) {
    auto opt = cfg.Global->SSHOption->Copy();
    opt->Host = server->Host;
    connect(ctx, opt);
    server->SSHOption = opt;
    by_host[server->Host] = server;
  }
  // A manager instance on a database host starts from that server's login; on another host it
  // starts from the global one.
  for (const auto& server : cfg.CMServers) {
    const auto it = by_host.find(server->Host);
    auto opt = it != by_host.end() && it->second->SSHOption ? it->second->SSHOption->Copy()
                                                            : cfg.Global->SSHOption->Copy();
    opt->Host = server->Host;
    connect(ctx, opt);
    server->SSHOption = opt;
  }
}

void Manage::Exec(const base::Context& ctx) {
  confirmCluster();
  auto login = std::make_shared<config::SSHOption>();
  login->Host = opt_.Host;
  login->User = opt_.Username;
  connect(ctx, login);

  // A private directory: a file or link another local user planted cannot be written through.
  const std::string dir = file::TempDir();
  // Set up before the download, so the directory goes away on success and on an exception alike.
  file::RemoveOnExit remove_dir(dir);
  const auto [local, app_dir] = retrieveFile(ctx, dir);
  {
    std::ifstream in(local, std::ios::binary);
    if (!in) throw base::Error(base::Sprintf("open %s: %s", local, std::strerror(errno)));
    clusterinfo::DecodedStaticConfig decoded = clusterinfo::DecodeStaticConfigFile(in);
    // The decoder hands its failure back in the result, so it has to be raised before the
    // configuration is used.
    if (decoded.Err) std::rethrow_exception(decoded.Err);
    cfg_ = std::move(decoded.Config);
  }
  if (cfg_.DBServers.empty()) {
    throw base::Error(base::Sprintf("no db server found in %s of %s",
                                    std::string(clusterinfo::kStaticConfigName), opt_.Host));
  }
  cfg_.Global->ClusterName = opt_.ClusterName;
  // The first server must have its directory here, because fixGlobal copies it into the global
  // settings.
  cfg_.DBServers.front()->AppDir = app_dir;
  try {
    retrieveDir(ctx, *cfg_.DBServers.front());
  } catch (const std::exception& e) {
    red(base::Sprintf("retrieve env value from %s error: %v", opt_.Host, e.what()));
  }
  fixGlobal(login);
  checkConn(ctx, cfg_);

  // The model is made with saving switched off; SaveConfig below stores the topology once it is
  // complete.
  auto model = clusterinfo::NewClusterInfo(ctx, &cfg_, {clusterinfo::WithSaveConfig(false)});
  model->RefreshDBStates(ctx);
  cfg_.Validate();
  // 0700 opens the directory to its owner alone. It is made before the credentials are built and
  // the topology is saved.
  file::MkdirAll(metadata::ClusterPath(opt_.ClusterName), 0700);
  model->BuildAuthDB(ctx);
  config::Config stored = model->ToConfig();
  metadata::SaveConfig(&stored);
  logger::Infof("manage cluster %q successful", opt_.ClusterName);
}

}  // namespace zuvak::manage
