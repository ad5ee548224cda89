// Tasks that create, change and remove files and directories on a host. Every path reaches the
// shell quoted.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote/task/task.h"

namespace zuvak::task {

// Creates each missing level with the owner and mode; the rollback removes only the levels it
// created, and so does a failure half-way before it is thrown.
class TaskMkdir : public Attachment {
 public:
  TaskMkdir(std::string owner, std::string mode, std::vector<std::string> dirs)
      : owner_(std::move(owner)), mode_(std::move(mode)), dirs_(std::move(dirs)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;
  // The first level it created of each directory, until the rollback removes them.
  const std::vector<std::string>& Created() const { return actual_dirs_; }

 private:
  std::string owner_;
  std::string mode_;
  std::vector<std::string> dirs_;
  std::vector<std::string> actual_dirs_;
};

class TaskChmod : public Attachment {
 public:
  TaskChmod(std::string mode, bool recursive, std::vector<std::string> paths)
      : mode_(std::move(mode)), recursive_(recursive), paths_(std::move(paths)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string mode_;
  bool recursive_;
  std::vector<std::string> paths_;
};

class TaskChown : public Attachment {
 public:
  TaskChown(std::string user, std::string path, bool recursive)
      : user_(std::move(user)), path_(std::move(path)), recursive_(recursive) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string user_;
  std::string path_;
  bool recursive_;
};

class TaskCopy : public Attachment {
 public:
  TaskCopy(std::string user, std::string from, std::string to, bool override_files,
           bool skip_if_not_exist)
      : user_(std::move(user)),
        from_(std::move(from)),
        to_(std::move(to)),
        override_(override_files),
        skip_if_not_exist_(skip_if_not_exist) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;

 private:
  std::string user_;
  std::string from_;
  std::string to_;
  bool override_;
  bool skip_if_not_exist_;
};

class TaskTouch : public Attachment {
 public:
  TaskTouch(std::string user, std::string filepath, std::string mode)
      : user_(std::move(user)), filepath_(std::move(filepath)), mode_(std::move(mode)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;

 private:
  std::string user_;
  std::string filepath_;
  std::string mode_;
};

// Removes an empty directory; never "/" nor the owner's home.
class TaskRmDir : public Attachment {
 public:
  TaskRmDir(std::string dir, std::string owner) : dir_(std::move(dir)), owner_(std::move(owner)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::string dir_;
  std::string owner_;
};

class TaskRmFile : public Attachment {
 public:
  explicit TaskRmFile(std::vector<std::string> files) : files_(std::move(files)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context&, logger::Logger&) override {}
  std::string String() const override;

 private:
  std::vector<std::string> files_;
};

// Places a file from the workstation. A file it replaced is kept aside on the host (in a private
// temporary directory) and put back by the rollback; only a file it created is removed. A file for
// an owner other than the login is written, kept and put back by that owner.
class TaskWrite : public Attachment {
 public:
  TaskWrite(std::string bs, std::string target_filepath, std::string owner, std::string mode,
            bool check_exist)
      : bs_(std::move(bs)),
        target_filepath_(std::move(target_filepath)),
        owner_(std::move(owner)),
        mode_(std::move(mode)),
        check_exist_(check_exist) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;

 private:
  bool ForOtherOwner() const;
  // The options of a command on the target: as its owner when that is not the login.
  executor::ExecOpts OwnerOpts() const;

  std::string bs_;
  std::string target_filepath_;
  std::string owner_;
  std::string mode_;
  bool check_exist_;
  std::string saved_;  // the replaced file's copy; empty when the target was new
};

class TaskUpload : public Attachment {
 public:
  TaskUpload(std::string local_file, std::string remote_file)
      : local_file_(std::move(local_file)), remote_file_(std::move(remote_file)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;

 private:
  std::string local_file_;
  std::string remote_file_;
};

struct UntarOption {
  int SkipComponents = 0;
  bool CheckEmpty = false;  // extract only into an empty directory
  bool Overwrite = false;   // else existing files are kept
  std::vector<std::string> Exclude;
};

// Extracts a tarball on the host; the rollback removes exactly the entries that the extraction
// added to the target directory, at any depth, hidden ones included. A failed extraction removes
// what it added before it fails.
class TaskUntar : public Attachment {
 public:
  TaskUntar(std::string tarball, std::string todir, UntarOption opt)
      : tarball_(std::move(tarball)), todir_(std::move(todir)), opt_(std::move(opt)) {}
  void Execute(const base::Context& ctx, logger::Logger& lg) override;
  void Rollback(const base::Context& ctx, logger::Logger& lg) override;
  std::string String() const override;
  const std::string& Dir() const { return todir_; }
  // Done, it filled the directory it found empty.
  bool IntoEmptyDir() const { return opt_.CheckEmpty; }
  bool FoundNotEmpty() const { return found_not_empty_; }

 private:
  // Takes the entries added from the listings before and after the extraction.
  void RecordAdded(std::string_view listings);

  std::string tarball_;
  std::string todir_;
  UntarOption opt_;
  std::vector<std::string> old_files_;  // relative paths before the extraction
  std::vector<std::string> added_;      // the topmost new paths
  bool found_not_empty_ = false;
};

std::unique_ptr<TaskMkdir> NewTaskMkdir(std::string owner, std::string mode,
                                        std::vector<std::string> dirs);
std::unique_ptr<TaskChmod> NewTaskChmod(std::string mode, bool recursive,
                                        std::vector<std::string> paths);
std::unique_ptr<TaskChown> NewTaskChown(std::string user, std::string path, bool recursive);
std::unique_ptr<TaskCopy> NewTaskCopy(std::string user, std::string from, std::string to,
                                      bool override_files, bool skip_if_not_exist);
std::unique_ptr<TaskTouch> NewTaskTouch(std::string user, std::string filepath, std::string mode);
std::unique_ptr<TaskRmDir> NewTaskRmDir(std::string dir, std::string owner);
std::unique_ptr<TaskRmFile> NewTaskRmFile(std::vector<std::string> files);
std::unique_ptr<TaskWrite> NewTaskWrite(std::string bs, std::string target_filepath,
                                        std::string owner, std::string mode, bool check_exist);
std::unique_ptr<TaskUpload> NewTaskUpload(std::string local_file, std::string remote_file);
std::unique_ptr<TaskUntar> NewTaskUntar(std::string tarball, std::string todir, UntarOption opt);

}  // namespace zuvak::task
