// Users, the installation package and its distribution to the hosts.
#include "deploy/installer.h"

namespace zuvak::install {

void Installer::PrepareUser(const base::Context&) {}
void Installer::PreparePackage(const base::Context&) {}
void Installer::ValidatePackage(const base::Context&) {}
void Installer::CompleteConfig(const base::Context&) {}
void Installer::DistributePackage(const base::Context&) {}

}  // namespace zuvak::install
