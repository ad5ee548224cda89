// A single-file key-value store with one bucket, "default", kept in SQLite. The credential store
// lives in it. One process at a time holds the file open.
#pragma once

#include <memory>
#include <mutex>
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
  // waits for it up to the command time-out, then throws base::Error.
  void Open(const std::string& path);
  void Set(std::string_view key, std::string_view value);
  // The value, or "" for a key never set.
  std::string Get(std::string_view key);
  void Delete(std::string_view key);
  // Closes once; later calls do nothing.
  void Close();

 private:
  struct Impl;
  sqlite3* Handle() const;

  std::unique_ptr<Impl> impl_;
  std::mutex mu_;  // guards closing, which may be asked from several tasks
  bool closed_ = false;
};

KVStore NewKVStore();

}  // namespace zuvak::db
