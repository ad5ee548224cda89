// SFTP on a client's connection: one channel per SFTP client, requests made under the
// connection's lock. Writes go out in blocks of at most 128 KiB (larger ones exceed what
// OpenSSH's server takes in one request); both writes and reads keep several requests in flight.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

struct sftp_session_struct;
struct sftp_file_struct;

namespace zuvak::gorlin {

namespace internal {
class Conn;
struct Channel;
}  // namespace internal

// A failed SFTP request: "sftp: <op> <path>: <reason>".
class SftpError : public base::Error {
 public:
  SftpError(std::string text, int code) : base::Error(std::move(text)), code_(code) {}
  // The SFTP status code (SSH_FX_*), 0 when the request did not get that far.
  int Code() const { return code_; }

 private:
  int code_;
};

class SftpClient;

class SftpFile {
 public:
  static constexpr size_t kMaxWrite = 128 * 1024;

  ~SftpFile();
  SftpFile(const SftpFile&) = delete;
  SftpFile& operator=(const SftpFile&) = delete;

  // Writes all of `data` at the current offset. The requests are answered later: a failure
  // surfaces at a later Write, at Flush or at Close.
  void Write(std::string_view data);
  // Waits until every write has been answered.
  void Flush();
  // The next bytes of the file into buf (at most n); 0 at its end.
  size_t Read(char* buf, size_t n);
  int64_t Size();
  void Close();

 private:
  friend class SftpClient;
  SftpFile(SftpClient* sftp, sftp_file_struct* file, std::string path);
  void FillReadAhead();
  void DropReadAhead();
  void AwaitWrites(size_t at_most);

  SftpClient* sftp_;
  sftp_file_struct* file_;
  std::string path_;
  struct Pending {
    uint32_t id;
    uint32_t len;
  };
  std::deque<Pending> pending_;  // read requests in flight, in offset order
  std::deque<uint32_t> writes_;  // ids of write requests in flight
  std::string rx_;               // answers received but not yet parsed
  std::string write_buf_;        // the request being sent, reused for every block
  std::vector<char> read_buf_;   // what the channel holds of the answers to writes
  uint64_t write_offset_ = 0;
  uint64_t delivered_ = 0;  // bytes handed to the reader
  std::string chunk_;       // the unread rest of the last answer
  uint32_t read_size_ = 0;  // bytes asked for by each read request
  size_t chunk_pos_ = 0;
  bool eof_ = false;
};

// The local file of a download, written front to back. Its pages start for the disk while it is
// written, so that the sync that makes the download durable has little left to wait for.
class DownloadSink {
 public:
  DownloadSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Throws "write <path>: <reason>".
  void Write(std::string_view data);
  // Waits until the file is on disk; throws "sync <path>: <reason>".
  void Sync();

 private:
  int fd_;
  std::string path_;
  uint64_t written_ = 0;
  uint64_t started_ = 0;  // bytes whose writeback has been started
};

struct FileInfo {
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits and file type
};

class SftpClient {
 public:
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Creates (or truncates) a file for writing; a new file gets `mode` (before the server's umask).
  std::unique_ptr<SftpFile> Create(const std::string& path, uint32_t mode = 0644);
  std::unique_ptr<SftpFile> Open(const std::string& path);
  void Remove(const std::string& path);
  void Chmod(const std::string& path, uint32_t mode);
  FileInfo Stat(const std::string& path);
  void Close();

  // Whole-file copies, checking the context between blocks.
  void UploadFile(const base::Context& ctx, const std::string& local_path,
                  const std::string& remote_path);
  void DownloadFile(const base::Context& ctx, const std::string& remote_path,
                    const std::string& local_path);

 private:
  friend class Client;
  friend class SftpFile;
  SftpClient(std::shared_ptr<internal::Conn> conn, const base::Context& ctx);
  [[noreturn]] void Fail(std::string_view op, const std::string& path);

  std::shared_ptr<internal::Conn> conn_;
  std::unique_ptr<internal::Channel> channel_;
  sftp_session_struct* sftp_ = nullptr;
};

}  // namespace zuvak::gorlin
