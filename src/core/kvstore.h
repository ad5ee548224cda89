// A single-file key-value store with one bucket, "default", kept in SQLite. The credential store
// lives in it. One process at a time holds the file open.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

struct sqlite3;

namespace zuvak::db {

class KVStore {
 public:
  KVStore();
  ~KVStore();
  KVStore(const KVStore&) = delete;
  KVStore& operator=(const KVStore&) = delete;

  // Opens or creates the file (mode 0600) and the bucket. While another process holds the file,
  // waits for it up to the command time-out, then throws base::Error; the end of the command's
  // context (signal::CommandContext) ends the wait with its error.
  void Open(const std::string& path);
  void Set(std::string_view key, std::string_view value);
  // The value, or "" for a key never set.
  std::string Get(std::string_view key);
  void Delete(std::string_view key);
  // Closes once; later calls do nothing. The file is released even when closing reports an error.
  void Close();

 private:
  struct Impl;
  sqlite3* Handle() const;

  std::unique_ptr<Impl> impl_;
  // Shared by the operations, which SQLite serialises itself; Close takes it alone so that no
  // operation runs on a handle being closed.
  std::shared_mutex mu_;
  bool closed_ = false;
};

KVStore NewKVStore();

}  // namespace zuvak::db
