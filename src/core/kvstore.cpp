#include "core/kvstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/errors.h"
#include "base/format.h"
#include "core/consts.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/signals.h"

namespace zuvak::db {
namespace {

constexpr char kBucket[] = "default";
constexpr auto kLockPoll = std::chrono::milliseconds(50);

struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

[[noreturn]] void Fail(sqlite3* db) { throw base::Error(sqlite3_errmsg(db)); }

Stmt Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) Fail(db);
  return Stmt(stmt);
}

void Bind(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view bytes) {
  // A zero-length blob still needs a non-null pointer, or SQLite stores NULL.
  static const char kEmpty = 0;
  if (sqlite3_bind_blob64(stmt, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                          SQLITE_TRANSIENT) != SQLITE_OK) {
    Fail(db);
  }
}

// Holds an exclusive lock on the store file so that a second process waits instead of sharing
// it; polls until the command time-out (no limit when it is not positive) or the end of the
// command's context.
UniqueFd LockFile(const std::string& path) {
  const base::Context ctx = signal::CommandContext();
  ctx.ThrowIfDone();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw file::PathError("open", path, errno);
  const base::Duration timeout = consts::CmdExecuteTimeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout.Chrono();
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw file::PathError("flock", path, errno);
    if (timeout.Count() > 0 && std::chrono::steady_clock::now() >= deadline) {
      throw base::Error(
          base::Sprintf("open %s: timeout after %s waiting for another process to close the store",
                        path, timeout.String()));
    }
    base::Sleep(ctx, kLockPoll);
  }
  return fd;
}

}  // namespace

struct KVStore::Impl {
  sqlite3* db = nullptr;
  UniqueFd lock;
};

KVStore::KVStore() = default;

KVStore::~KVStore() {
  try {
    Close();
  } catch (...) {
  }
}

KVStore NewKVStore() { return KVStore(); }

void KVStore::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->lock = LockFile(path);
  if (sqlite3_open_v2(path.c_str(), &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string msg = impl->db != nullptr ? sqlite3_errmsg(impl->db) : "out of memory";
    sqlite3_close(impl->db);
    throw base::Error(base::Sprintf("open %s: %s", path, msg));
  }
  try {
    try {
      Stmt create = Prepare(impl->db,
                            "CREATE TABLE IF NOT EXISTS kv (bucket TEXT NOT NULL, key BLOB NOT "
                            "NULL, value BLOB NOT NULL, PRIMARY KEY (bucket, key))");
      if (sqlite3_step(create.get()) != SQLITE_DONE) Fail(impl->db);
    } catch (const std::exception&) {
      base::Wrap("create bucket");
    }
  } catch (...) {
    sqlite3_close(impl->db);
    throw;
  }
  std::unique_lock guard(mu_);
  impl_ = std::move(impl);
  closed_ = false;
}

sqlite3* KVStore::Handle() const {
  if (!impl_) throw base::Error("database not open");
  return impl_->db;
}

void KVStore::Set(std::string_view key, std::string_view value) {
  std::shared_lock guard(mu_);
  sqlite3* db = Handle();
  Stmt stmt = Prepare(db,
                      "INSERT INTO kv (bucket, key, value) VALUES (?1, ?2, ?3) "
                      "ON CONFLICT (bucket, key) DO UPDATE SET value = excluded.value");
  sqlite3_bind_text(stmt.get(), 1, kBucket, -1, SQLITE_STATIC);
  Bind(db, stmt.get(), 2, key);
  Bind(db, stmt.get(), 3, value);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) Fail(db);
}

std::string KVStore::Get(std::string_view key) {
  std::shared_lock guard(mu_);
  sqlite3* db = Handle();
  Stmt stmt = Prepare(db, "SELECT value FROM kv WHERE bucket = ?1 AND key = ?2");
  sqlite3_bind_text(stmt.get(), 1, kBucket, -1, SQLITE_STATIC);
  Bind(db, stmt.get(), 2, key);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return {};
  if (rc != SQLITE_ROW) Fail(db);
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 0));
  return std::string(data != nullptr ? data : "",
                     static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 0)));
}

void KVStore::Delete(std::string_view key) {
  std::shared_lock guard(mu_);
  sqlite3* db = Handle();
  Stmt stmt = Prepare(db, "DELETE FROM kv WHERE bucket = ?1 AND key = ?2");
  sqlite3_bind_text(stmt.get(), 1, kBucket, -1, SQLITE_STATIC);
  Bind(db, stmt.get(), 2, key);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) Fail(db);
}

void KVStore::Close() {
  std::unique_lock guard(mu_);
  if (closed_) return;
  // A failed close is not retried.
  closed_ = true;
  if (!impl_) return;
  // The database closes before the file lock goes, so no other process sees it half closed. The
  // deferred close frees the handle even when something still holds it, so neither the handle nor
  // the file lock outlives a close that reports an error.
  auto impl = std::move(impl_);
  if (const int rc = sqlite3_close_v2(impl->db); rc != SQLITE_OK) {
    throw base::Error(sqlite3_errstr(rc));
  }
}

}  // namespace zuvak::db
