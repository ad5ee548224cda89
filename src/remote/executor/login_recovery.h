// The interactive recovery of a refused SSH login: the operator picks a password or a key file,
// up to three times. Its prompts come from the terminal layer (SetLoginPrompter).
#pragma once

namespace zuvak::executor {

// Whether a recovery can run at all: prompts are installed and --skip-fix-ssh is not set.
bool LoginRecoveryAvailable();

}  // namespace zuvak::executor
