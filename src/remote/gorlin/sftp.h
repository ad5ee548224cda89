// SFTP on a client's connection: one channel per SFTP client, requests made under the
// connection's lock. Writes go out in blocks of at most 128 KiB (larger ones exceed what
// OpenSSH's server takes in one request); both writes and reads keep several requests in flight,
// so one file of a client transfers at a time.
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
  // surfaces at a later Write, at Flush or at Close. `ctx` ends the wait for the server's window
  // and for answers; a server that takes nothing for the connection's stall limit fails the
  // write. After such an end the file is abandoned: Close then only frees it, and its client
  // takes no further requests.
  void Write(std::string_view data, const base::Context& ctx = base::Context::Background());
  // Waits until every write has been answered.
  void Flush();
  // The next piece of the file as the server sent it, empty at its end. It stays valid until the
  // next call on the file.
  std::string_view Next(const base::Context& ctx = base::Context::Background());
  // The next bytes of the file into buf (at most n); 0 at its end.
  size_t Read(char* buf, size_t n);
  int64_t Size();
  void Close();

  // Reads only the bytes from `from` up to `to` (or the end of the file): before the first read,
  // or once Next has returned the end of the last range.
  void ReadRange(uint64_t from, uint64_t to);

  // Bytes asked for by each read request (OpenSSH's server answers at most 255 KiB).
  void SetReadSizeForTest(uint32_t n) { read_size_ = n; }

 private:
  friend class SftpClient;
  struct Pending {
    uint32_t id;
    uint64_t offset;
    uint32_t len;
    bool drop = false;      // its answer is read and thrown away
    bool answered = false;  // answered out of turn: the answer waits in `early`
    uint8_t type = 0;
    std::string early{};
  };

  SftpFile(SftpClient* sftp, sftp_file_struct* file, std::string path);
  void AwaitWrites(size_t at_most, const base::Context& ctx);
  void Abandon();
  void FreeHandle();
  void Receive(const base::Context& ctx, bool ask);
  bool TakeAnswer(std::string_view& data);
  void Deliver(Pending& p, uint8_t type, std::string_view body, std::string_view& data);
  void DropReads();
  void StopReading();
  [[noreturn]] void ReadFailed(const std::string& why, int code);

  SftpClient* sftp_;
  sftp_file_struct* file_;
  std::string path_;
  std::deque<uint32_t> writes_;  // ids of write requests in flight
  std::string write_buf_;        // the request being sent, reused for every block
  std::vector<char> read_buf_;   // what the channel holds of the answers to writes
  uint64_t write_offset_ = 0;
  bool abandoned_ = false;  // a write ended early: the channel may hold half a request

  // Reads: our own requests, their answers taken from the channel by the connection's pump.
  std::deque<Pending> pending_;  // read requests in flight, in offset order
  std::string requests_;         // encoded requests not yet taken by the channel
  std::string rx_;               // answers received, parsed from rx_pos_
  size_t rx_pos_ = 0;
  std::string held_;           // the unread rest of an answer kept across a pause of the reads
  std::string_view chunk_;     // the unread rest of the last answer, for Read
  uint64_t offset_ = 0;        // offset of the next byte Next hands out
  uint64_t next_request_ = 0;  // offset the next read request asks for
  uint64_t end_ = UINT64_MAX;  // where reading stops
  uint32_t read_size_ = 0;
  bool reading_ = false;  // the channel's data goes to the client's inbox
  std::unique_ptr<char[]> widen_;
  bool eof_ = false;
};

// The local file of a download. Its pages start for the disk while it is written, so that the
// sync that makes the download durable has little left to wait for.
class DownloadSink {
 public:
  DownloadSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Writes after the last write. Throws "write <path>: <reason>".
  void Write(std::string_view data) { WriteAt(next_, data); }
  void WriteAt(uint64_t offset, std::string_view data);
  // Waits until the file is on disk; throws "sync <path>: <reason>".
  void Sync();

 private:
  int fd_;
  std::string path_;
  uint64_t next_ = 0;
  uint64_t unstarted_ = 0;  // bytes written since writeback was last started
};

struct FileInfo {
  int64_t size = 0;
  uint32_t mode = 0;  // permission bits and file type
  uint32_t uid = 0;
  uint32_t gid = 0;
};

class SftpClient {
 public:
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Creates (or truncates) a file for writing; a new file gets `mode` (before the server's umask).
  std::unique_ptr<SftpFile> Create(const std::string& path, uint32_t mode = 0644);
  // Creates a file that must not exist yet.
  std::unique_ptr<SftpFile> CreateNew(const std::string& path, uint32_t mode);
  std::unique_ptr<SftpFile> Open(const std::string& path);
  void Remove(const std::string& path);
  void Chmod(const std::string& path, uint32_t mode);
  void Chown(const std::string& path, uint32_t uid, uint32_t gid);
  // Moves `from` to `to`, replacing `to` in one step where the server offers POSIX rename.
  void Rename(const base::Context& ctx, const std::string& from, const std::string& to);
  FileInfo Stat(const std::string& path);
  // The entry itself, not what a symbolic link points to.
  FileInfo Lstat(const std::string& path);
  // False once a transfer was cut off in the middle of a request: the channel is past use.
  bool Usable() const { return !abandoned_; }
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
  void ThrowIfAbandoned(std::string_view op, const std::string& path) const;
  FileInfo StatWith(std::string_view op, const std::string& path, bool follow);
  std::string Exchange(const base::Context& ctx, std::string_view op, const std::string& path,
                       std::string request);
  std::unique_ptr<SftpFile> OpenWith(std::string_view op, const std::string& path, int flags,
                                     uint32_t mode);

  std::shared_ptr<internal::Conn> conn_;
  std::unique_ptr<internal::Channel> channel_;
  sftp_session_struct* sftp_ = nullptr;
  // Where the pump puts the channel's data while a file reads with its own requests; the client
  // outlives the channel's callbacks.
  std::string inbox_;
  bool abandoned_ = false;
};

}  // namespace zuvak::gorlin
