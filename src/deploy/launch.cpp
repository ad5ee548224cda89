// The launch of the new instances and the standby builds at the end of an installation.
#include "deploy/installer.h"
#include "deploy/logic_node.h"

namespace zuvak::install {

void Installer::LaunchDB(const base::Context&) {}

void LogicNodeInstaller::Launch(const base::Context&, ResultChan&, bool) {}
void LogicNodeInstaller::launchByCmCtl(const base::Context&) {}
void LogicNodeInstaller::launchByGsCtl(const base::Context&) {}
void LogicNodeInstaller::Build(const base::Context&) {}

}  // namespace zuvak::install
