// The companion program on the hosts, SSH trust between the database users and the certificates
// made at install.
#include "deploy/installer.h"

namespace zuvak::install {

void Installer::DeliverDavido(const base::Context&) {}
void Installer::doGenerateCA(const base::Context&) {}

}  // namespace zuvak::install
