// Tasks on the database's OS user: creation and deletion, its files, its limits, its processes
// and IPC resources, and the removal of its environment hooks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "remote/task/task.h"

namespace zuvak::task {

inline constexpr const char* kLimitsFile = "/etc/security/limits.conf";
inline constexpr const char* kZuvakMarker = "# zuvak added";

// One line of the limits file.
struct UlimitForm {
  std::string Domain;  // the user name
  std::string Type;    // "soft" or "hard"
  std::string Item;
  std::string Value;
  std::string String() const;
};

// Removes the environment file in `home` and the marked hook lines of the user's start files.
std::string RmProfileCmd(const std::string& home);

// Soft and hard forms of each default item for `user`; nproc is 65535 inside a container.
std::vector<UlimitForm> MakeUlimitsForms(const std::string& user, bool in_container);
// The same forms as limits-file lines (no marker), sorted, joined by "\n".
std::string GetUlimitsFormLines(const std::string& user, bool in_container);

// Creates the user (and group) when missing; the password goes to chpasswd on standard input.
// An existing user is left as it is. The rollback, and a failure half-way, delete only the user
// and group that the task made.
class TaskAddUser : public Attachment {
 public:
  TaskAddUser(std::string username, std::string group, std::string password, bool sudoer)
      : username_(std::move(username)),
        group_(std::move(group)),
        password_(std::move(password)),
        sudoer_(sudoer) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;
  // What it made, until the rollback deletes it.
  const std::string& User() const { return username_; }
  bool CreatedUser() const { return created_user_; }
  std::string Group() const { return group_.empty() ? username_ : group_; }
  bool CreatedGroup() const { return created_group_; }

 private:
  std::string username_;
  std::string group_;
  std::string password_;
  bool sudoer_;
  bool created_user_ = false;
  bool created_group_ = false;
};

class TaskRmUser : public Attachment {
 public:
  explicit TaskRmUser(std::string user) : user_(std::move(user)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string user_;
};

class TaskRmUserFiles : public Attachment {
 public:
  TaskRmUserFiles(std::string user, std::string dir)
      : user_(std::move(user)), dir_(std::move(dir)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string user_;
  std::string dir_;
};

// Removes the environment file and the marked hook lines of the user's start files.
class TaskRmProfile : public Attachment {
 public:
  explicit TaskRmProfile(std::string user) : user_(std::move(user)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string user_;
};

// Appends marked limit lines; the rollback removes the marked lines of that user only.
class TaskSetUlimits : public Attachment {
 public:
  explicit TaskSetUlimits(std::vector<UlimitForm> forms) : forms_(std::move(forms)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override { return "set ulimit configs"; }
  const std::vector<std::string>& Added() const { return added_; }

 private:
  std::vector<UlimitForm> forms_;
  std::vector<std::string> added_;  // the lines appended, for the undo
};

class TaskRmUlimits : public Attachment {
 public:
  explicit TaskRmUlimits(std::string user) : user_(std::move(user)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string user_;
};

class TaskKillUserProcess : public Attachment {
 public:
  TaskKillUserProcess(std::string user, std::vector<std::string> proc_names)
      : user_(std::move(user)), proc_names_(std::move(proc_names)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string user_;
  std::vector<std::string> proc_names_;
};

class TaskIpcrm : public Attachment {
 public:
  explicit TaskIpcrm(std::string user) : user_(std::move(user)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string user_;
};

std::unique_ptr<TaskAddUser> NewTaskAddUser(std::string username, std::string group,
                                            std::string password, bool sudoer);
std::unique_ptr<TaskRmUser> NewTaskRmUser(std::string user);
std::unique_ptr<TaskRmUserFiles> NewTaskRmUserFiles(std::string user, std::string dir);
std::unique_ptr<TaskRmProfile> NewTaskRmProfile(std::string user);
std::unique_ptr<TaskSetUlimits> NewTaskSetUlimits(std::vector<UlimitForm> forms);
std::unique_ptr<TaskRmUlimits> NewTaskRmUlimits(std::string user);
std::unique_ptr<TaskKillUserProcess> NewTaskKillUserProcess(std::string user,
                                                            std::vector<std::string> proc_names);
std::unique_ptr<TaskIpcrm> NewTaskIpcrm(std::string user);

}  // namespace zuvak::task
