// Tasks on users' crontabs and on the host's cron allow list.
#pragma once

#include <memory>
#include <string>

#include "remote/task/task.h"

namespace zuvak::task {

inline constexpr const char* kCronAllowFile = "/etc/cron.allow";

// Appends a line to the executor user's crontab; a user cron refuses only gets a warning, any
// other failure fails the task, without the line. The rollback removes the line, and the crontab
// when there was none before.
class TaskSetCron : public Attachment {
 public:
  TaskSetCron(std::string cron_name, std::string cron_task, std::string user)
      : cron_name_(std::move(cron_name)),
        cron_task_(std::move(cron_task)),
        user_(std::move(user)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;
  // The line it appended, until the rollback removes it; empty when it appended none.
  std::string Added() const { return updated_ ? cron_task_ : ""; }

 private:
  void DropIfLanded(size_t copies_before, logger::Logger& lg);

  std::string cron_name_;
  std::string cron_task_;
  std::string user_;
  bool updated_ = false;
  bool had_crontab_ = true;
};

// Removes the crontab lines holding a keyword; the rollback appends them again.
class TaskRmCron : public Attachment {
 public:
  explicit TaskRmCron(std::string cron_key_word) : cron_key_word_(std::move(cron_key_word)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;

 private:
  std::string cron_key_word_;
  std::string backup_;
};

// Adds the user to the allow list through its own sudo-capable executor; the rollback removes
// only an entry it added, and the list itself when it made it and left it empty.
class TaskSetCronAllow : public Attachment {
 public:
  TaskSetCronAllow(std::shared_ptr<executor::Executor> sudoexec, std::string user)
      : sudoexec_(std::move(sudoexec)), user_(std::move(user)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;
  const std::string& User() const { return user_; }
  // Its entry, and the list itself, until the rollback removes them.
  bool AddedUser() const { return added_; }
  bool CreatedList() const { return created_; }

 private:
  std::shared_ptr<executor::Executor> sudoexec_;
  std::string user_;
  bool added_ = false;
  bool created_ = false;
};

class TaskRmCronAllow : public Attachment {
 public:
  explicit TaskRmCronAllow(std::string user) : user_(std::move(user)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string user_;
};

std::unique_ptr<TaskSetCron> NewTaskSetCron(std::string cron_name, std::string cron_task,
                                            std::string user);
std::unique_ptr<TaskRmCron> NewTaskRmCron(std::string cron_key_word);
std::unique_ptr<TaskSetCronAllow> NewTaskSetCronAllow(std::shared_ptr<executor::Executor> sudoexec,
                                                      std::string user);
std::unique_ptr<TaskRmCronAllow> NewTaskRmCronAllow(std::string user);

}  // namespace zuvak::task
