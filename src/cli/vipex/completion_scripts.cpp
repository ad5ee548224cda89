// Completion scripts for bash, zsh, fish and PowerShell. The script texts are not part of this
// build yet: asking for one fails plainly rather than printing an empty script.
#include "base/format.h"
#include "cli/vipex/command.h"

namespace zuvak::vipex {

namespace {

[[noreturn]] void NotAvailable(const char* shell) {
  throw base::Error(
      base::Sprintf("the %s completion script is not available in this version", shell));
}

}  // namespace

void Command::GenBashCompletionV2(std::ostream&, bool) { NotAvailable("bash"); }
void Command::GenZshCompletion(std::ostream&) { NotAvailable("zsh"); }
void Command::GenZshCompletionNoDesc(std::ostream&) { NotAvailable("zsh"); }
void Command::GenFishCompletion(std::ostream&, bool) { NotAvailable("fish"); }
void Command::GenPowerShellCompletion(std::ostream&) { NotAvailable("powershell"); }
void Command::GenPowerShellCompletionWithDesc(std::ostream&) { NotAvailable("powershell"); }

}  // namespace zuvak::vipex
