// What every checker of one host shares: its registry name, the instance that represents the
// host, the instance's logger, and the commands it runs there.
#pragma once

#include <memory>
#include <string>

#include "check/oschecker/checker.h"
#include "cluster/instance.h"
#include "core/logger.h"

namespace zuvak::oschecker {

class HostChecker : public Checker {
 public:
  HostChecker(std::string name, std::shared_ptr<clusterinfo::Instance> inst)
      : name_(std::move(name)), inst_(std::move(inst)), lg_(inst_->L()) {}
  std::string Name() const override { return name_; }

  // Runs the check and turns an escaped failure into the level 4 result.
  CheckResult Check(const base::Context& ctx, const CheckOption& option) final {
    try {
      return DoCheck(ctx, option);
    } catch (const std::exception& e) {
      return ErrResult(name_, e);
    }
  }

 protected:
  virtual CheckResult DoCheck(const base::Context& ctx, const CheckOption& option) = 0;

  // Standard output, trimmed; a non-zero exit throws.
  std::string Exec(const base::Context& ctx, const std::string& cmd,
                   const executor::ExecOpts& opts = {}) {
    return inst_->ExecMixin->ExecCommand(ctx, cmd, opts).Stdout;
  }
  // Logs the failure at error level, then the level 4 result.
  CheckResult Fail(const std::string& log_text, const std::exception& e) {
    lg_->Error(log_text);
    return ErrResult(name_, e);
  }

  std::string name_;
  std::shared_ptr<clusterinfo::Instance> inst_;
  std::shared_ptr<logger::Logger> lg_;
};

}  // namespace zuvak::oschecker
