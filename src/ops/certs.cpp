/*
 * Makes a set of SSL certificate files on the primary's host and fetches it into the local
 * cert-files directory. GenCertFiles lets GenRandomSSLDir pick an unused remote directory, hands
 * its name on for generation and download, and removes the directory by its full path after
 * success and failure alike.
 */
#include "ops/certs.h"

#include <filesystem>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "cluster/clusterinfo.h"
#include "core/logger.h"
#include "core/util.h"
#include "core/workdir.h"

namespace zuvak::cluster {

namespace {

constexpr int kNameAttempts = 10;
constexpr int kLettersOnly = 1;

}  // namespace

std::pair<std::string, std::string> GenRandomSSLDir(const base::Context& ctx,
                                                    clusterinfo::Instance& inst) {
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = util::RandomString(4, kLettersOnly);
    std::string dir = base::path::Join(inst.DBServer->AppDir, "share/sslcert", name);
    const auto out = inst.ExecMixin->ExecCommand(
        ctx, base::Sprintf("if [ ! -d %s ]; then echo 1; fi", util::ShellQuote(dir)));
    // An existing directory prints nothing, so the output is empty and another name is tried;
    // after kNameAttempts taken names the search ends in the error below.
    if (base::TrimSpace(out.Stdout) == "1") return {std::move(dir), std::move(name)};
  }
  throw base::Error("the file name is repeated and maximum limit exceeded");
}

void GenCertFiles(const base::Context& ctx, clusterinfo::ClusterInfo& model) {
  const std::string target = (std::filesystem::path(file::Getwd()) / "cert-files").string();
  const auto primary = model.GetPrimary();
  const auto [dir, name] = GenRandomSSLDir(ctx, *primary);
  // The set holds fresh private keys: it leaves the host whether or not it reached this one.
  const auto remove = [&, dir = dir](const base::Context& c) {
    // A failed removal is only warned about: thrown from the catch block below, it would replace
    // the error that ended the generation.
    try {
      primary->ExecMixin->ExecCommand(
          c, base::Sprintf("if [ -d %[1]s ]; then rm -rf %[1]s; fi", util::ShellQuote(dir)));
    } catch (const std::exception&) {
      logger::Warnf("failed to remove temporary dir %q, you should remove it manually on host %s",
                    dir, primary->DBServer->Host);
    }
  };
  try {
    primary->GenCertFilesAndDownload(ctx, name, target);
  } catch (...) {
    // The caller's context may be the very thing that ended the work, so the removal runs under a
    // fresh one.
    remove(base::Context::Background());
    throw;
  }
  remove(ctx);
  logger::Infof("generate successfully, stored in %q",
                (std::filesystem::path(target) / name).string());
}

}  // namespace zuvak::cluster
