/*
 * Picks the one installation package that fits the options and downloads it into a local
 * directory. The options are filled by the command's flags and checked first, so that the lookups
 * after them can rely on known ids and CPU names. An OS id other than 0 leads to the profile
 * registry; 0 leads to the machine the program runs on. A dry run ends once the target address is
 * logged, before the local disk is looked at.
 */
#include "commands/download.h"

#include <unistd.h>

#include <ostream>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cli/prompter/prompter.h"
#include "commands/commands.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "core/version.h"
#include "http/download.h"
#include "http/httpcli.h"
#include "remote/executor/local.h"
#include "remote/platform/distro.h"
#include "remote/platform/profile.h"
#include "remote/platform/repo.h"

namespace zuvak::commands {
namespace {

using i18n::T;

// Flushes the hint before throwing, so it is already out when the caller further up reports the
// error text.
[[noreturn]] void Refuse(std::ostream& out, const std::string& hint, const std::string& error) {
  out << hint << "\n" << std::flush;
  throw base::Error(error);
}

// The package for the OS profile of `os_id`.
platform::Package PackageOfProfile(const downloadOption& opt) {
  // The registry is keyed by something other than the id, so the whole of it is scanned for a
  // matching SeqID; were two profiles to share an id, the later one in iteration order would win.
  const platform::OSProfile* profile = nullptr;
  for (const auto& [key, p] : platform::OSProfileRegistry()) {
    if (p.SeqID == opt.OsID) profile = &p;
  }
  if (profile == nullptr) throw base::Error(base::Sprintf("not found os id: %d", opt.OsID));
  if (!profile->AV) throw base::Error(base::Sprintf("not found available vendor: %d", opt.OsID));
  // Works on a copy, so replacing the CPU below leaves the shared registry entry as it was.
  platform::AvailableVendor vendor = *profile->AV;
  // at() throws for an alias the map lacks; Validate has already refused such names by the time
  // Download gets here.
  if (!opt.CPUModel.empty()) vendor.CPU = platform::CPUAliasMap().at(opt.CPUModel);
  auto pkg = vendor.GetDBPackage(opt.DBVersion);
  if (!pkg) throw base::Error("not found suitable package");
  return *pkg;
}

// The package for the host zuvak runs on.
platform::Package PackageOfLocalHost(const base::Context& ctx, const downloadOption& opt) {
  logger::Info(T("detect current os..."));
  auto local = executor::NewLocal("127.0.0.1");
  platform::Distro distro = *platform::GetDistro(ctx, *local);
  // A CPU model given by flag replaces the detected one before the package is chosen; without the
  // flag the detected value stays.
  if (!opt.CPUModel.empty()) distro.CPUModel = platform::CPUAliasMap().at(opt.CPUModel);
  return distro.GetInstallPkg(opt.DBVersion);
}

}  // namespace

void Download(const base::Context& ctx, const downloadOption& opt, std::ostream& out) {
  LogVersionLine();
  // Must come before the package lookup, which indexes the CPU alias map without checking the key
  // itself.
  opt.Validate(out);

  const platform::Package pkg =
      opt.OsID != 0 ? PackageOfProfile(opt) : PackageOfLocalHost(ctx, opt);
  logger::Infof("target url: %s", pkg.URL);
  if (opt.DryRun) return;
  // Catalogue addresses are paths below the build's download endpoint.
  if (!pkg.URL.starts_with("https://") && !pkg.URL.starts_with("http://")) {
    throw base::Error("this build names no package download endpoint");
  }
  // The file name is the last element of the address's path: a path ending in /5.0.5/pkg.tar.gz is
  // stored as pkg.tar.gz, in the current directory when DestDir is empty.
  const std::string url_path = httpcli::URLPath(pkg.URL);

  const std::string dest =
      base::path::Join(opt.DestDir.empty() ? "." : opt.DestDir, base::path::Base(url_path));
  // The question is asked only if the file exists. A refusal throws before the try block below, so
  // the existing file is left untouched.
  if (file::IsExist(dest) &&
      !prompter::Current()->PromptForConfirm(
          false, base::Sprintf(T("File %q already exists, override it"), dest))) {
    throw errx::Errx(errx::ErrAbortedByUser);
  }
  try {
    util::DownloadVerifiedFile(ctx, pkg.URL, dest, pkg.MD5);
  } catch (...) {
    ::unlink(dest.c_str());
    // The file at dest has been removed by now, so a partial or unverified download does not stay
    // behind under the final name; the original error goes on to the caller.
    throw;
  }
}

void downloadOption::Validate(std::ostream& out) const {
  if (!DBVersion.empty() && !platform::IsSupportedDBVersion(DBVersion)) {
    Refuse(out, T("Type 'zuvak candidate db' to show supported version"),
           base::Sprintf("invalid db version: %q", DBVersion));
  }
  // 0 is the flag's default and stands for the local host, so it is not looked up; other values,
  // negative ones included, must match a profile's SeqID.
  if (OsID != 0) {
    bool known = false;
    for (const auto& [key, p] : platform::OSProfileRegistry()) known = known || p.SeqID == OsID;
    if (!known) {
      Refuse(out, T("Type 'zuvak candidate os' to show supported os"),
             base::Sprintf("invalid os id: %d", OsID));
    }
  }
  if (!CPUModel.empty() && platform::CPUAliasMap().count(CPUModel) == 0) {
    Refuse(out, T("Type 'zuvak candidate cpu' to show supported cpu models"),
           base::Sprintf("invalid cpu string: %s", CPUModel));
  }
}

std::unique_ptr<vipex::Command> newDownloadCmd(const std::string& group) {
  auto cmd = NewCommand("download", T("Download VyxDB package online"), group, "0.3");
  cmd->Example = "zuvak download\nzuvak download --db-version 5.0.5";
  // Shared by both lambdas below: the flags write into it while parsing and RunE reads it
  // afterwards, long after this function has returned.
  auto opt = std::make_shared<downloadOption>();
  // Defined when the command is used: a run of another command never needs them.
  cmd->DeferFlags([opt](vipex::Command& c) {
    auto& f = c.Flags();
    f.StringVarP(&opt->DBVersion, "db-version", "V", platform::kDefaultDBVersion,
                 T("Specify db version.\nType 'zuvak candidate db' to show supported version\nThis "
                   "flag only support VyxDB"));
    f.Int64VarP(&opt->OsID, "os", "O", 0,
                T("Specify os id (Default is current os).\nType 'zuvak candidate os' to show "
                  "supported os"));
    f.StringVar(&opt->DestDir, "dest-dir", "", T("Specify local dir to store"));
    f.BoolVar(&opt->DryRun, "dryrun", false,
              T("Preview download workflow, donot download actually"));
    f.StringVar(&opt->CPUModel, "cpu", "",
                T("Specify CPU model name\nUse 'zuvak candidate cpu' to see supported cpu list"));
  });
  cmd->RunE = [opt](vipex::Command& c, const std::vector<std::string>&) {
    Download(c.Context(), *opt, c.OutOrStdout());
  };
  return cmd;
}

}  // namespace zuvak::commands
