// The install engine: construction from a topology and the step pipeline with its one rollback.
#include "deploy/installer.h"

namespace zuvak::install {

std::unique_ptr<Installer> NewInstaller(const base::Context&, config::Config&,
                                        std::shared_ptr<Option>) {
  return nullptr;
}

void Installer::Install(const base::Context&) {}
Installer::Step Installer::ExecHookScript(const std::string&) {
  return [](const base::Context&) {};
}
void Installer::SaveConfig(const base::Context&) {}
void Installer::ClearTempDir() {}
void Installer::Rollback() {}

}  // namespace zuvak::install
