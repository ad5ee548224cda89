// Task types over the cluster model: the database user's environment file, the data directory's
// initialisation, parameters and access rules, stopping the database and CM processes, and the
// shared-storage volume groups. Their chain builders are defined in instance_tasks.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "remote/task/chain.h"
#include "remote/task/task.h"

namespace zuvak::task {

// A value that tidying put in single quotes, with each lone inner quote doubled ('it''s'), so
// that postgresql.conf stays valid; other values unchanged.
std::string GUCValue(const std::string& value);

// Writes the environment file and hooks it into the user's .bashrc and .profile (one hook line
// each); the rollback removes both.
class TaskSetProfile : public Attachment {
 public:
  TaskSetProfile(std::shared_ptr<clusterinfo::Instance> inst,
                 std::vector<std::string> custom_profiles)
      : inst_(std::move(inst)), custom_profiles_(std::move(custom_profiles)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;
  // The home whose start files it hooked; empty before it ran.
  const std::string& Home() const { return home_; }

 private:
  std::shared_ptr<clusterinfo::Instance> inst_;
  std::vector<std::string> custom_profiles_;
  std::vector<std::string> final_profiles_;
  std::string home_;
};

// Runs gs_initdb with the database password, never logged.
class TaskInitDB : public Attachment {
 public:
  TaskInitDB(std::vector<std::string> opts, std::shared_ptr<clusterinfo::Instance> inst,
             std::string node_name)
      : opts_(std::move(opts)), inst_(std::move(inst)), node_name_(std::move(node_name)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;
  // The directories it fills: the data directory and the transaction log's own, if any.
  std::vector<std::string> Dirs() const;

 private:
  std::vector<std::string> opts_;
  std::shared_ptr<clusterinfo::Instance> inst_;
  std::string node_name_;
};

// Sets parameters with gs_guc; a failure carries the tool's standard output as its text.
class TaskSetGUC : public Attachment {
 public:
  TaskSetGUC(std::shared_ptr<clusterinfo::Instance> inst, std::map<std::string, std::string> conf)
      : inst_(std::move(inst)), conf_(std::move(conf)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::shared_ptr<clusterinfo::Instance> inst_;
  std::map<std::string, std::string> conf_;
};

class TaskSetHBA : public Attachment {
 public:
  TaskSetHBA(std::shared_ptr<clusterinfo::Instance> inst, std::vector<std::string> auths)
      : inst_(std::move(inst)), auths_(std::move(auths)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::shared_ptr<clusterinfo::Instance> inst_;
  std::vector<std::string> auths_;
};

// Stops the instance (through CM when enabled) and kills the user's CM processes, as that user.
class TaskKillDB : public Attachment {
 public:
  TaskKillDB(std::shared_ptr<clusterinfo::Instance> inst, bool cm_enabled)
      : inst_(std::move(inst)), cm_enabled_(cm_enabled) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::shared_ptr<clusterinfo::Instance> inst_;
  bool cm_enabled_;
};

// Places the CM static configuration built for one node at `target_path`, after removing the
// cluster's dynamic configuration. The rollback puts both files back as they were (bytes and
// mode), or removes the static one where there was none.
class TaskMakeStaticConfig : public Attachment {
 public:
  TaskMakeStaticConfig(std::string target_path, int64_t local_node_id,
                       clusterinfo::ClusterInfo& cinfo)
      : target_path_(std::move(target_path)), local_node_id_(local_node_id), cinfo_(&cinfo) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;

 private:
  // One file as Execute found it; an empty mode means there was none.
  struct Kept {
    std::string path;
    std::string mode;
    std::string bytes;
  };
  Kept Keep(const base::Context& ctx, const std::string& path, const std::string& mode);

  std::string target_path_;
  int64_t local_node_id_;
  clusterinfo::ClusterInfo* cinfo_;  // outlives the chain
  std::vector<Kept> kept_;           // the static file, then the dynamic one
};

// "cv" creates the missing volume groups, "unreghl" drops this host's registration; both through
// the logic node's database-user identity. Created groups stay on rollback.
class TaskDsscmd : public Attachment {
 public:
  TaskDsscmd(std::string action, std::shared_ptr<clusterinfo::LogicNode> ln,
             clusterinfo::ClusterInfo& cinfo)
      : Action(std::move(action)), LN(std::move(ln)), CInfo(&cinfo) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

  std::string Action;
  std::shared_ptr<clusterinfo::LogicNode> LN;
  clusterinfo::ClusterInfo* CInfo;  // outlives the chain

 private:
  void CreateVolumes(const base::Context& ctx, logger::Logger& lg);
  void Unregister(const base::Context& ctx);
};

std::unique_ptr<TaskSetProfile> NewTaskSetProfile(std::shared_ptr<clusterinfo::Instance> inst,
                                                  std::vector<std::string> custom_profiles);
std::unique_ptr<TaskInitDB> NewTaskInitDB(std::vector<std::string> opts,
                                          std::shared_ptr<clusterinfo::Instance> inst,
                                          std::string node_name);
std::unique_ptr<TaskSetGUC> NewTaskSetGUC(std::shared_ptr<clusterinfo::Instance> inst,
                                          std::map<std::string, std::string> conf);
std::unique_ptr<TaskSetHBA> NewTaskSetHBA(std::shared_ptr<clusterinfo::Instance> inst,
                                          std::vector<std::string> auths);
std::unique_ptr<TaskKillDB> NewTaskKillDB(std::shared_ptr<clusterinfo::Instance> inst,
                                          bool cm_enabled);
std::unique_ptr<TaskMakeStaticConfig> NewTaskMakeStaticConfig(std::string target_path,
                                                              int64_t local_node_id,
                                                              clusterinfo::ClusterInfo& cinfo);
std::unique_ptr<TaskDsscmd> NewTaskDsscmd(std::string action,
                                          std::shared_ptr<clusterinfo::LogicNode> ln,
                                          clusterinfo::ClusterInfo& cinfo);

}  // namespace zuvak::task
