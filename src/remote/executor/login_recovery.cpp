/*
 * Keeps the terminal prompts in one process-wide slot and uses them to retry a refused SSH login.
 * SSH::ConnectLocked asks LoginRecoveryAvailable first and then calls ConnectWithRetry with
 * connect_mu_ held. Each attempt stores the new credentials in the executor and dials through
 * NewConn, which leaves the outcome of the dial in connect_err_.
 */
#include "remote/executor/login_recovery.h"

#include <iostream>

#include "base/format.h"
#include "core/color.h"
#include "core/encrypt.h"
#include "core/errx.h"
#include "core/file.h"
#include "core/i18n.h"
#include "core/logger.h"
#include "remote/executor/ssh.h"

namespace zuvak::executor {

std::atomic<bool> SkipSSHFix{false};

namespace {

std::mutex& PrompterMu() {
  static std::mutex mu;
  return mu;
}
LoginPrompter& Prompter() {
  static LoginPrompter prompter;
  return prompter;
}

// One interactive recovery at a time in the whole process.
std::mutex& RecoveryMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

void SetLoginPrompter(LoginPrompter prompter) {
  std::lock_guard<std::mutex> lock(PrompterMu());
  Prompter() = std::move(prompter);
}

// Only PromptForChoice is looked at, so a prompter has to come with all three functions:
// ConnectWithRetry calls the other two unchecked.
bool LoginRecoveryAvailable() {
  std::lock_guard<std::mutex> lock(PrompterMu());
  return static_cast<bool>(Prompter().PromptForChoice) && !SkipSSHFix.load();
}

void SSH::ConnectWithRetry(const base::Context& ctx) {
  std::lock_guard<std::mutex> recovery(RecoveryMu());
  // Works on a copy, so that PrompterMu is not held while the operator types.
  LoginPrompter prompter;
  {
    std::lock_guard<std::mutex> lock(PrompterMu());
    prompter = Prompter();
  }
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ctx.ThrowIfDone();
    const std::string choice = prompter.PromptForChoice(
        {"password", "keyfile"},
        base::Sprintf(i18n::T("[retry: %d] please choose the authentication method to connect "
                              "%s@%s: "),
                      attempt, user_, host_));
    if (choice == "keyfile") {
      const std::string path = prompter.PromptWithDefault(
          "~/.ssh/id_rsa",
          base::Sprintf(i18n::T("please enter the identity_file path for connecting %s@%s"), user_,
                        host_));
      std::string expanded;
      try {
        expanded = file::ExpandHomeDir(path);
      } catch (const std::exception& e) {
        lg_->Errorf(
            "failed to expand home dir '~', please enter an absolute path instead.\n error : %s",
            e.what());
        // A path that cannot be expanded uses up one of the three attempts, as a failed password
        // prompt does below.
        continue;
      }
      cfg_.KeyPath = expanded;
      effective_opt_.KeyFile = expanded;
      raw_opt_->KeyFile = expanded;
    } else {
      std::string password;
      try {
        password = prompter.PromptForPassword(
            base::Sprintf(i18n::T("please enter the password for connecting %s@%s"), user_, host_));
      } catch (const std::exception& e) {
        lg_->Errorf("enter the password: %s", e.what());
        continue;
      }
      cfg_.Password = password;
      effective_opt_.Password = password;
      // raw_opt_ points to the record the caller gave NewSSH, so the password goes back there
      // scrambled, while cfg_ and effective_opt_ hold it plain.
      raw_opt_->Password = encrypt::Encrypt(password);
    }
    NewConn(ctx);
    if (!connect_err_) return;
    std::cout << color::Sprint(31, base::ErrorText(connect_err_)) << std::endl;
  }
  // ConnectLocked catches this and keeps it as connect_err_ in place of the refusal.
  throw errx::Errx(errx::ErrMaxRetries);
}

}  // namespace zuvak::executor
