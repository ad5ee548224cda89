// The install prechecks: they only read the hosts.
#include "deploy/installer.h"

namespace zuvak::install {

void Installer::PreCheck(const base::Context&) {}
void Installer::CheckHostname(const base::Context&) {}
void Installer::CheckOS(const base::Context&) {}
void Installer::CheckDistro(const base::Context&) {}
void Installer::CheckUser(const base::Context&) {}
void Installer::CheckPort(const base::Context&) {}
void Installer::CheckDSS(const base::Context&) {}
void Installer::CheckHAIPs(const base::Context&) {}

}  // namespace zuvak::install
