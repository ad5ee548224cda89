// A scripted executor for tests of host-side logic: it records every command, script and transfer
// and answers commands from canned replies, shaping results exactly as the real executors do.
// Header-only, so that only test programs that link the remote library include it.
#pragma once

#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/strings.h"
#include "remote/executor/executor.h"

namespace zuvak::testing {

class FakeExecutor : public executor::Executor {
 public:
  struct Reply {
    std::string Stdout;
    std::string Stderr;
    std::exception_ptr Err;  // e.g. a failed exit: std::make_exception_ptr(base::ExitError(1))
  };
  // One command as the executor received it, with its completed options.
  struct Call {
    std::string Cmd;
    executor::ExecOpt Opt;
  };
  struct Transfer {
    std::string From;
    std::string To;
    executor::TransferOpt Opt;
    std::string Content;  // of an uploaded local file, read when it was sent
  };

  explicit FakeExecutor(std::string host = "192.0.2.10", std::string user = "root")
      : host_(std::move(host)), user_(std::move(user)) {}

  // Commands containing `fragment` get `reply` (the first matching rule wins; rules added later
  // are tried first, so a test can override a fixture's rule).
  FakeExecutor& On(std::string fragment, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.insert(rules_.begin(), {std::move(fragment), std::move(reply), false});
    return *this;
  }
  // Like On, but the rule answers one command only (for a command repeated with other replies).
  FakeExecutor& Once(std::string fragment, Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    rules_.insert(rules_.begin(), {std::move(fragment), std::move(reply), true});
    return *this;
  }
  // Answered when no rule matches (default: empty output, success).
  FakeExecutor& Otherwise(Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    default_ = std::move(reply);
    return *this;
  }
  FakeExecutor& SetSudo(bool has_sudo) {
    has_sudo_ = has_sudo;
    return *this;
  }
  // Connection failures of every operation (TestConnect included).
  FakeExecutor& FailConnect(std::exception_ptr err) {
    connect_err_ = std::move(err);
    return *this;
  }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.Cmd);
    return out;
  }
  // Script texts of ExecAsScript, and local paths of ExecScript, in order.
  std::vector<std::string> Scripts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return scripts_;
  }
  std::vector<Transfer> Uploads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return uploads_;
  }
  std::vector<Transfer> Downloads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return downloads_;
  }

  std::string Host() const override { return host_; }
  std::string User() const override { return user_; }

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    ThrowIfNoConnection();
    ctx.ThrowIfDone();
    executor::ExecOpt opt = executor::NewExecOpt(opts);
    executor::internal::TidyExecOpt(opt);
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back({cmd, opt});
      reply = default_;
      for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (base::Contains(cmd, it->fragment)) {
          reply = it->reply;
          if (it->once) rules_.erase(it);
          break;
        }
      }
    }
    return executor::internal::UniformResult(std::string(base::TrimSpace(reply.Stdout)),
                                             std::string(base::TrimSpace(reply.Stderr)), reply.Err,
                                             opt);
  }
  executor::ExecOutput DoExecAsScript(const base::Context& ctx, const std::string& script,
                                      const executor::ExecOpts& opts) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      scripts_.push_back(script);
    }
    return DoExecCommand(ctx, script, opts);
  }
  executor::ExecOutput DoExecScript(const base::Context& ctx, const std::string& path,
                                    const executor::ExecOpts& opts) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      scripts_.push_back(path);
    }
    return DoExecCommand(ctx, "bash " + path, opts);
  }
  bool DoHasSudoPrivilege(const base::Context&) override {
    ThrowIfNoConnection();
    return user_ == "root" || has_sudo_;
  }
  std::string DoMakeTempDir(const base::Context& ctx) override {
    ThrowIfNoConnection();
    ctx.ThrowIfDone();
    return "/tmp/tmp.fake";
  }
  void DoTestConnect(const base::Context&) override { ThrowIfNoConnection(); }
  void DoUpload(const base::Context& ctx, const std::string& local, const std::string& remote,
                const executor::TransferOpts& opts) override {
    ThrowIfNoConnection();
    ctx.ThrowIfDone();
    std::lock_guard<std::mutex> lock(mu_);
    std::ifstream in(local, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    uploads_.push_back({local, remote, executor::NewTransferOpt(opts), content.str()});
  }
  void DoDownload(const base::Context& ctx, const std::string& remote, const std::string& local,
                  const executor::TransferOpts& opts) override {
    ThrowIfNoConnection();
    ctx.ThrowIfDone();
    std::lock_guard<std::mutex> lock(mu_);
    downloads_.push_back({remote, local, executor::NewTransferOpt(opts), ""});
  }

 private:
  void ThrowIfNoConnection() const {
    if (connect_err_) std::rethrow_exception(connect_err_);
  }

  std::string host_;
  std::string user_;
  bool has_sudo_ = true;
  std::exception_ptr connect_err_;
  mutable std::mutex mu_;
  struct Rule {
    std::string fragment;
    Reply reply;
    bool once;
  };
  std::vector<Rule> rules_;
  Reply default_;
  std::vector<Call> calls_;
  std::vector<std::string> scripts_;
  std::vector<Transfer> uploads_;
  std::vector<Transfer> downloads_;
};

// Answers like FakeExecutor, but the first command holding `fragment` waits for its context's end.
class BlockingExecutor : public FakeExecutor {
 public:
  BlockingExecutor(std::string host, std::string user, std::string fragment)
      : FakeExecutor(std::move(host), std::move(user)), fragment_(std::move(fragment)) {}
  std::future<void> Entered() { return entered_.get_future(); }

 protected:
  executor::ExecOutput DoExecCommand(const base::Context& ctx, const std::string& cmd,
                                     const executor::ExecOpts& opts) override {
    if (!blocked_ && base::Contains(cmd, fragment_)) {
      blocked_ = true;
      entered_.set_value();
      ctx.Wait();
    }
    return FakeExecutor::DoExecCommand(ctx, cmd, opts);
  }

 private:
  std::string fragment_;
  bool blocked_ = false;
  std::promise<void> entered_;
};

}  // namespace zuvak::testing
