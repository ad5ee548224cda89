/*
 * Builds the command whose flags fill an UpgradeOption, then hands that object and the command's
 * context to self::Upgrade, which does the real work.
 */
#include "commands/self/upgrade_cmd.h"

#include <vector>

#include "commands/self/self.h"
#include "core/i18n.h"

namespace zuvak::commands {

std::unique_ptr<vipex::Command> newSelfUpgradeCmd(const std::string& group) {
  auto cmd = std::make_unique<vipex::Command>();
  cmd->Use = "upgrade";
  cmd->Short = i18n::T("Download and install updates to zuvak");
  cmd->Group = group;
  cmd->SupportFrom = "0.2";
  // The flags below write through plain pointers into this object, so the run lambda holds a share
  // of it; without that share the pointers would dangle once this function returns.
  auto option = std::make_shared<self::UpgradeOption>();
  auto& flags = cmd->Flags();
  flags.StringVarP(&option->LocalPath, "pkg", "p", "", "Upgrade from a local zuvak package");
  flags.BoolVar(&option->Dev, "dev", false, "Upgrade to a development build");
  flags.StringVarP(&option->Server, "server", "S", "", "Source server: oss or nexus");
  flags.StringVarP(&option->Version, "to-version", "V", "",
                   "Upgrade to this version instead of the latest");
  flags.MarkHidden("dev");
  flags.MarkHidden("server");
  cmd->RunE = [option](vipex::Command& c, const std::vector<std::string>&) {
    self::Upgrade(c.Context(), *option);
  };
  return cmd;
}

}  // namespace zuvak::commands
