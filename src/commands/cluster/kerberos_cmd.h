// `cluster install-kerberos-server`, `uninstall-kerberos-server`, `add-kerberos-auth` and
// `del-kerberos-auth`: the cluster's KDC and the database servers' Kerberos authentication, each
// with a trigger of the exit signals while it runs.
#pragma once

#include <memory>

#include "cli/vipex/command.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newInstallKrb5ServerCmd();
std::unique_ptr<vipex::Command> newUninstallKrb5ServerCmd();
std::unique_ptr<vipex::Command> newAddKrb5ClientAuthCmd();
std::unique_ptr<vipex::Command> newDelKrb5ClientAuthCmd();

}  // namespace zuvak::commands
