// The companion program on the hosts and the certificates made at install.
#include <algorithm>
#include <functional>

#include "base/errors.h"
#include "base/format.h"
#include "base/run_each.h"
#include "cluster/clusterinfo.h"
#include "cluster/instance.h"
#include "core/embed.h"
#include "core/file.h"
#include "core/logger.h"
#include "deploy/gen_davido.h"
#include "deploy/installer.h"
#include "remote/platform/distro.h"
#include "topology/metadata.h"

namespace zuvak::install {

// Writes the embedded image once to a temporary file on this machine, and the upload to each host
// reads that same file.
void Installer::DeliverDavido(const base::Context& ctx) {
  if (Opt->SkipDeliverDavido) return;
  lg->Info("generating zuvakc ...");
  try {
    // Every host gets the primary's architecture, whatever its own.
    const std::string arch = Cinfo->GetPrimary()->GetDistro(ctx)->Arch;
    const std::string image = embed::DumpToTmpFile(DavidoImagePath(arch));
    // The guard is declared before the uploads start, so the file they read by this path outlives
    // the RunEach call.
    file::RemoveOnExit remove(image);
    base::RunEach(ctx, Cinfo->DBInsts(), base::Failures::kFirst,
                  [&](const base::Context& c, const std::shared_ptr<clusterinfo::Instance>& inst) {
                    DeliverDavidoToInstance(c, *inst, image);
                  });
  } catch (...) {
    lg->Warn(base::ErrorText(std::current_exception()));
    lg->Warn("generate zuvakc failed, skip");
    throw;
  }
}

void Installer::doGenerateCA(const base::Context& ctx) { spreadCA(ctx, makeCA(ctx)); }

// Collects the host names, has the primary generate the certificates for them, then copies the
// result to the cluster's CA path on this machine. The returned path is what spreadCA uploads
// from, so the download has to finish first.
std::string Installer::makeCA(const base::Context& ctx) {
  std::vector<std::string> names;
  for (const auto& inst : Cinfo->DBInsts()) {
    std::string name;
    try {
      name = inst->ExecMixin->GetHostname(ctx);
    } catch (...) {
      base::Wrap(base::Sprintf("get hostname of %s", inst->DBServer->Host));
    }
    // Instances that report the same host name count once, in order of first appearance: a, a, b
    // gives a, b.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  auto primary = Cinfo->GetPrimary();
  lg->Info("generate certification files");
  primary->GenerateCA(ctx, names);

  lg->Info("download certification files");
  const std::string ca = metadata::ClusterCAPath(Cinfo->Global->ClusterName);
  primary->DownloadCA(ctx, ca);
  return ca;
}

// The primary made the files, so just its peers receive them. The CA goes out before the module
// certificates.
void Installer::spreadCA(const base::Context& ctx, const std::string& ca) {
  auto primary = Cinfo->GetPrimary();
  const auto peers = Cinfo->PeerInstances(primary->ID);
  // Each peer on its own connection, all at once; every failure is logged, the first returned.
  const auto upload = [&](const std::function<void(clusterinfo::Instance&)>& send) {
    base::RunEach(ctx, peers, base::Failures::kFirst,
                  [&](const base::Context&, const std::shared_ptr<clusterinfo::Instance>& peer) {
                    try {
                      send(*peer);
                    } catch (...) {
                      lg->Errorf("upload ca files to %s: %s", peer->ExecMixin->UserHost(),
                                 base::ErrorText(std::current_exception()));
                      // Rethrown so that RunEach sees the failure; the log line alone would let
                      // this peer pass as done.
                      throw;
                    }
                  });
  };
  upload([&](clusterinfo::Instance& peer) {
    lg->Infof("upload certification files to %s", peer.ExecMixin->UserHost());
    peer.UploadCA(ctx, ca);
  });

  std::vector<std::string> modules;
  // DSS brings in the cm certificates as well, whatever EnableCM says. With neither switch set the
  // list stays empty and the loop below does nothing.
  if (Cinfo->Global->EnableDSS) {
    modules = {"dss", "cm"};
  } else if (Cinfo->Global->EnableCM) {
    modules = {"cm"};
  }
  for (const auto& module : modules) {
    lg->Infof("generate ssl files for %s", module);
    // Generation and download come before the upload of the same module, because the peers are
    // served from the local copy under ca.
    primary->GenCertFilesAndDownload(ctx, module, ca);
    upload([&](clusterinfo::Instance& peer) { peer.UploadCertFiles(ctx, module, ca); });
  }
  lg->Info("certification files setup success");
}

}  // namespace zuvak::install
