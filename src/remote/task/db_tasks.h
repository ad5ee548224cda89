// Database and cluster-manager tasks that need no cluster model: access rules of removed hosts,
// keys of a CM configuration file, the installed version for upgrades, file capabilities.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "remote/task/task.h"

namespace zuvak::task {

// Removes the access rules whose address field is one of the hosts (with its mask), exactly.
class TaskRmHBA : public Attachment {
 public:
  TaskRmHBA(std::string hba_path, std::vector<std::string> rm_hosts)
      : hba_path_(std::move(hba_path)), rm_hosts_(std::move(rm_hosts)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string hba_path_;
  std::vector<std::string> rm_hosts_;
};

// Sets "key = value" lines of a CM configuration file: replaces the value of a present key
// (keeping a trailing comment), appends a missing one after an empty line.
class TaskSetCMConf : public Attachment {
 public:
  TaskSetCMConf(std::string filepath, std::map<std::string, std::string> kv_map)
      : filepath_(std::move(filepath)), kv_map_(std::move(kv_map)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string filepath_;
  std::map<std::string, std::string> kv_map_;
};

// Writes the version number of version.cfg's first line and the first words of its other lines.
class TaskSaveUpgradeVersion : public Attachment {
 public:
  TaskSaveUpgradeVersion(std::string user, std::string version_cfg_path,
                         std::string upgrade_version_path)
      : user_(std::move(user)),
        version_cfg_path_(std::move(version_cfg_path)),
        upgrade_version_path_(std::move(upgrade_version_path)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string user_;  // recorded only: the script runs as the executor's user
  std::string version_cfg_path_;
  std::string upgrade_version_path_;
};

class TaskSetCap : public Attachment {
 public:
  TaskSetCap(std::string file_path, std::vector<std::string> caps)
      : file_path_(std::move(file_path)), caps_(std::move(caps)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string file_path_;
  std::vector<std::string> caps_;
};

std::unique_ptr<TaskRmHBA> NewTaskRmHBA(std::string hba_path, std::vector<std::string> rm_hosts);
std::unique_ptr<TaskSetCMConf> NewTaskSetCMConf(std::string filepath,
                                                std::map<std::string, std::string> kv_map);
std::unique_ptr<TaskSaveUpgradeVersion> NewTaskSaveUpgradeVersion(std::string user,
                                                                  std::string version_cfg_path,
                                                                  std::string upgrade_version_path);
std::unique_ptr<TaskSetCap> NewTaskSetCap(std::string file_path, std::vector<std::string> caps);

}  // namespace zuvak::task
