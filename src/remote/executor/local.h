// The local executor: the same contract and command wrapping as the SSH executor for the host the
// program runs on as its own user, with bash as a child process and copies instead of SFTP. Used by
// both programs on Linux.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "remote/executor/executor.h"
#include "remote/executor/sudo_probe.h"

namespace zuvak::executor {

class Local : public Executor, private internal::General {
 public:
  std::string Host() const override { return host_; }
  std::string User() const override { return user_; }

 protected:
  void DoDownload(const base::Context& ctx, const std::string& remote, const std::string& local,
                  const TransferOpts& opts) override;
  ExecOutput DoExecAsScript(const base::Context& ctx, const std::string& script,
                            const ExecOpts& opts) override;
  ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                           const ExecOpts& opts) override;
  ExecOutput DoExecScript(const base::Context& ctx, const std::string& path,
                          const ExecOpts& opts) override;
  bool DoHasSudoPrivilege(const base::Context& ctx) override;
  std::string DoMakeTempDir(const base::Context& ctx) override;
  void DoTestConnect(const base::Context&) override {}
  void DoUpload(const base::Context& ctx, const std::string& local, const std::string& remote,
                const TransferOpts& opts) override;

 private:
  friend std::shared_ptr<Local> NewLocal(const std::string& host,
                                         std::shared_ptr<logger::Logger> lg);
  Local() = default;
  void Copy(const base::Context& ctx, const std::string& from, const std::string& to,
            const std::string& mode);

  std::string user_;
  std::string host_;
  std::shared_ptr<logger::Logger> lg_;
  SudoProbe sudo_probe_;
};

// Without a logger, the process logger with the host and the current user in front.
std::shared_ptr<Local> NewLocal(const std::string& host,
                                std::shared_ptr<logger::Logger> lg = nullptr);

}  // namespace zuvak::executor
