// Fresh SSL certificate files for the database's clients: made on the primary's host in a
// directory of their own and fetched into ./cert-files of the working directory.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"

namespace zuvak::clusterinfo {
class ClusterInfo;
class Instance;
}  // namespace zuvak::clusterinfo

namespace zuvak::cluster {

// A directory name of four letters not yet present under <app dir>/share/sslcert on the
// instance's host: (remote path, name).
std::pair<std::string, std::string> GenRandomSSLDir(const base::Context& ctx,
                                                    clusterinfo::Instance& inst);
// Makes the set on the recorded primary, downloads it to ./cert-files/<name> and removes the
// remote directory.
void GenCertFiles(const base::Context& ctx, clusterinfo::ClusterInfo& model);

}  // namespace zuvak::cluster
