#include "remote/gorlin/sftp.h"

#include <fcntl.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "base/format.h"
#include "core/fd.h"
#include "remote/gorlin/conn.h"

namespace zuvak::gorlin {

namespace {

// Read requests in flight and the size of each: enough to cover the round trip at full speed, in
// few requests (each costs a turn of the connection's lock). OpenSSH's server answers up to 255
// KiB.
constexpr size_t kReadAhead = 16;
constexpr uint32_t kReadSize = 128 * 1024;
// A download starts the writeback of what it wrote every this many bytes.
constexpr uint64_t kWritebackStep = 8 << 20;
// The channel window while reading: every answer in flight fits, twice over. libssh keeps 1.25 MB
// otherwise, so that a slow turn of the pump (or of the jump host's bridge) stops the server.
constexpr uint32_t kReadWindow = 2 * kReadAhead * kReadSize;
// Write requests in flight: libssh's sftp_write waits for each answer, which halves the speed.
constexpr size_t kWritesInFlight = 16;

constexpr uint8_t kFxpRead = 5;
constexpr uint8_t kFxpWrite = 6;
constexpr uint8_t kFxpStatus = 101;
constexpr uint8_t kFxpData = 103;
constexpr uint8_t kFxpExtended = 200;
constexpr std::string_view kPosixRename = "posix-rename@openssh.com";

void PutU32(std::string& out, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

uint32_t GetU32(std::string_view in, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::string StatusText(int code) {
  switch (code) {
    case SSH_FX_EOF:
      return "end of file";
    case SSH_FX_NO_SUCH_FILE:
      return "no such file or directory";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_FAILURE:
      return "failure";
    case SSH_FX_BAD_MESSAGE:
      return "bad message";
    case SSH_FX_NO_CONNECTION:
      return "no connection";
    case SSH_FX_CONNECTION_LOST:
      return "connection lost";
    case SSH_FX_OP_UNSUPPORTED:
      return "operation unsupported";
    case SSH_FX_INVALID_HANDLE:
      return "invalid handle";
    case SSH_FX_NO_SUCH_PATH:
      return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "file already exists";
    case SSH_FX_WRITE_PROTECT:
      return "write protected";
    case SSH_FX_NO_MEDIA:
      return "no media";
    default:
      return {};
  }
}

std::string LocalError(std::string_view op, const std::string& path) {
  return base::Sprintf("%s %s: %s", op, path, std::strerror(errno));
}

}  // namespace

SftpClient::SftpClient(std::shared_ptr<internal::Conn> conn, const base::Context& ctx)
    : conn_(std::move(conn)) {
  channel_ = conn_->NewChannel(ctx);
  internal::Channel* c = channel_.get();
  try {
    conn_->OpenSession(ctx, *c);
    conn_->Await(ctx, [&] {
      const int rc = ssh_channel_request_sftp(c->ch);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        throw SftpError(std::string("sftp: subsystem request: ") + ssh_get_error(conn_->session()),
                        0);
      }
      return true;
    });
    conn_->Blocking([&] {
      sftp_ = sftp_new_channel(conn_->session(), c->ch);
      if (sftp_ == nullptr || sftp_init(sftp_) != SSH_OK) {
        throw SftpError(std::string("sftp: init: ") + ssh_get_error(conn_->session()), 0);
      }
    });
  } catch (...) {
    // A cancelled request is still answered later: the channel, whose callbacks point into it,
    // goes back to the connection (the destructor does not run for a failed constructor).
    Close();
    throw;
  }
}

SftpClient::~SftpClient() {
  try {
    Close();
  } catch (const std::exception&) {
  }
}

void SftpClient::Close() {
  if (sftp_ != nullptr) {
    try {
      conn_->Locked([&] {
        ssh_channel_send_eof(channel_->ch);
        // The channel is ours: it is released once the server has closed it too, since sshd
        // counts it until then.
        sftp_->channel = nullptr;
        sftp_free(sftp_);
        sftp_ = nullptr;
      });
    } catch (const std::exception&) {
    }
    if (sftp_ != nullptr) {
      // The connection broke first: no farewell, but the SFTP state is still ours to free. With
      // no channel it touches nothing of the session.
      sftp_->channel = nullptr;
      sftp_free(sftp_);
      sftp_ = nullptr;
    }
  }
  if (channel_) conn_->Release(std::move(channel_));
}

void SftpClient::Fail(std::string_view op, const std::string& path) {
  // Called under the connection's lock.
  const int code = sftp_ != nullptr ? sftp_get_error(sftp_) : 0;
  std::string why = StatusText(code);
  if (why.empty() || code == SSH_FX_FAILURE) {
    const char* ssh = ssh_get_error(conn_->session());
    if (ssh != nullptr && *ssh != '\0') why = ssh;
  }
  throw SftpError(base::Sprintf("sftp: %s %s: %s", op, path, why), code);
}

void SftpClient::ThrowIfAbandoned(std::string_view op, const std::string& path) const {
  if (abandoned_) {
    throw SftpError(
        base::Sprintf("sftp: %s %s: session abandoned by an earlier transfer", op, path),
        SSH_FX_NO_CONNECTION);
  }
}

std::unique_ptr<SftpFile> SftpClient::OpenWith(std::string_view op, const std::string& path,
                                               int flags, uint32_t mode) {
  ThrowIfAbandoned(op, path);
  sftp_file f = nullptr;
  conn_->Blocking([&] {
    f = sftp_open(sftp_, path.c_str(), flags, mode);
    if (f == nullptr) Fail(op, path);
  });
  return std::unique_ptr<SftpFile>(new SftpFile(this, f, path));
}

std::unique_ptr<SftpFile> SftpClient::Create(const std::string& path, uint32_t mode) {
  return OpenWith("create", path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

std::unique_ptr<SftpFile> SftpClient::CreateNew(const std::string& path, uint32_t mode) {
  return OpenWith("create", path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

std::unique_ptr<SftpFile> SftpClient::Open(const std::string& path) {
  return OpenWith("open", path, O_RDONLY, 0);
}

void SftpClient::Remove(const std::string& path) {
  ThrowIfAbandoned("remove", path);
  conn_->Blocking([&] {
    if (sftp_unlink(sftp_, path.c_str()) != 0) Fail("remove", path);
  });
}

void SftpClient::Chmod(const std::string& path, uint32_t mode) {
  ThrowIfAbandoned("chmod", path);
  conn_->Blocking([&] {
    if (sftp_chmod(sftp_, path.c_str(), mode) != 0) Fail("chmod", path);
  });
}

void SftpClient::Chown(const std::string& path, uint32_t uid, uint32_t gid) {
  ThrowIfAbandoned("chown", path);
  conn_->Blocking([&] {
    if (sftp_chown(sftp_, path.c_str(), uid, gid) != 0) Fail("chown", path);
  });
}

FileInfo SftpClient::StatWith(std::string_view op, const std::string& path, bool follow) {
  ThrowIfAbandoned(op, path);
  FileInfo info;
  conn_->Blocking([&] {
    sftp_attributes a = follow ? sftp_stat(sftp_, path.c_str()) : sftp_lstat(sftp_, path.c_str());
    if (a == nullptr) Fail(op, path);
    info.size = static_cast<int64_t>(a->size);
    info.mode = a->permissions;
    info.uid = a->uid;
    info.gid = a->gid;
    sftp_attributes_free(a);
  });
  return info;
}

FileInfo SftpClient::Stat(const std::string& path) { return StatWith("stat", path, true); }

FileInfo SftpClient::Lstat(const std::string& path) { return StatWith("lstat", path, false); }

// The protocol's own rename refuses an existing target; OpenSSH's extension replaces it, which
// libssh does not offer, so the request is made here.
void SftpClient::Rename(const base::Context& ctx, const std::string& from, const std::string& to) {
  ThrowIfAbandoned("rename", from);
  bool posix = false;
  conn_->Locked([&] { posix = sftp_extension_supported(sftp_, kPosixRename.data(), "1") != 0; });
  if (!posix) {
    conn_->Blocking([&] {
      if (sftp_rename(sftp_, from.c_str(), to.c_str()) != 0) Fail("rename", from);
    });
    return;
  }
  std::string request;
  request.push_back(static_cast<char>(kFxpExtended));
  PutU32(request, 0);  // the id, set when sent
  for (std::string_view field : {kPosixRename, std::string_view(from), std::string_view(to)}) {
    PutU32(request, static_cast<uint32_t>(field.size()));
    request.append(field);
  }
  const std::string answer = Exchange(ctx, "rename", from, std::move(request));
  const std::string_view body(answer);
  if (body.size() < 9 || static_cast<uint8_t>(body[0]) != kFxpStatus) {
    abandoned_ = true;
    throw SftpError(base::Sprintf("sftp: rename %s: unexpected answer", from), SSH_FX_BAD_MESSAGE);
  }
  const uint32_t code = GetU32(body, 5);
  if (code == SSH_FX_OK) return;
  std::string why = StatusText(static_cast<int>(code));
  if (body.size() >= 13) {
    const size_t mlen = GetU32(body, 9);
    if (mlen > 0 && 13 + mlen <= body.size()) why = std::string(body.substr(13, mlen));
  }
  throw SftpError(base::Sprintf("sftp: rename %s: %s", from, why.empty() ? "failure" : why),
                  static_cast<int>(code));
}

// Sends one request of our own (type, then the id, then its fields) and returns its answer
// (type onwards), read from the channel while libssh's calls rest. The wait ends with the context
// or after the stall limit; either leaves the session abandoned.
std::string SftpClient::Exchange(const base::Context& ctx, std::string_view op,
                                 const std::string& path, std::string request) {
  std::string packet;
  PutU32(packet, static_cast<uint32_t>(request.size()));
  packet += request;
  internal::Conn& conn = *conn_;
  internal::Channel& ch = *channel_;
  bool numbered = false;
  uint32_t id = 0;
  size_t sent = 0;
  std::string answer;
  std::string failure;
  const auto limit = conn.StallLimit();
  auto last = std::chrono::steady_clock::now();
  try {
    conn.Await(ctx, [&] {
      if (!numbered) {
        numbered = true;
        id = ++sftp_->id_counter;
        for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<char>(id >> (24 - 8 * i));
      }
      const auto now = std::chrono::steady_clock::now();
      if (sent < packet.size()) {
        const int w = ssh_channel_write(ch.ch, packet.data() + sent,
                                        static_cast<uint32_t>(packet.size() - sent));
        if (w < 0) Fail(op, path);
        if (w > 0) last = now;
        sent += static_cast<size_t>(w);
      }
      char buf[512];
      for (int n; (n = ssh_channel_read_nonblocking(ch.ch, buf, sizeof(buf), 0)) != 0;) {
        if (n < 0) {
          failure = "connection lost";
          return true;
        }
        answer.append(buf, static_cast<size_t>(n));
        last = now;
      }
      if (answer.size() >= 4 && answer.size() >= 4 + size_t{GetU32(answer, 0)}) return true;
      if (now - last > limit) failure = "no answer from the server";
      return !failure.empty();
    });
  } catch (...) {
    abandoned_ = true;
    throw;
  }
  if (failure.empty() && (answer.size() < 9 || GetU32(answer, 5) != id)) {
    failure = "unexpected answer";
  }
  if (!failure.empty()) {
    abandoned_ = true;
    throw SftpError(base::Sprintf("sftp: %s %s: %s", op, path, failure), SSH_FX_FAILURE);
  }
  return answer.substr(4);
}

void SftpClient::UploadFile(const base::Context& ctx, const std::string& local_path,
                            const std::string& remote_path) {
  const int fd = open(local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::Error(LocalError("open", local_path));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  auto file = Create(remote_path);
  std::vector<char> buf(SftpFile::kMaxWrite);
  for (;;) {
    ctx.ThrowIfDone();
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error(LocalError("read", local_path));
    }
    if (n == 0) break;
    file->Write(std::string_view(buf.data(), static_cast<size_t>(n)), ctx);
  }
  file->Close();
}

void SftpClient::DownloadFile(const base::Context& ctx, const std::string& remote_path,
                              const std::string& local_path) {
  auto file = Open(remote_path);
  const int fd = open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw base::Error(LocalError("open", local_path));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  DownloadSink sink(fd, local_path);
  for (;;) {
    ctx.ThrowIfDone();
    const std::string_view data = file->Next(ctx);
    if (data.empty()) break;
    sink.Write(data);
  }
  sink.Sync();
}

void DownloadSink::WriteAt(uint64_t offset, std::string_view data) {
  if (const int err = WriteAllAt(fd_, data, offset)) {
    throw base::Error(base::Sprintf("write %s: %s", path_, std::strerror(err)));
  }
  next_ = offset + data.size();
  unstarted_ += data.size();
  if (unstarted_ >= kWritebackStep) {
    // Only a start, for whatever is dirty and not yet under way: a file system that cannot leaves
    // it all to the closing sync.
    sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    unstarted_ = 0;
  }
}

void DownloadSink::Sync() {
  if (fsync(fd_) != 0) throw base::Error(LocalError("sync", path_));
}

SftpFile::SftpFile(SftpClient* sftp, sftp_file_struct* file, std::string path)
    : sftp_(sftp), file_(file), path_(std::move(path)), read_size_(kReadSize) {}

SftpFile::~SftpFile() {
  try {
    Close();
  } catch (const std::exception&) {
  }
}

void SftpFile::Close() {
  if (file_ == nullptr) return;
  if (abandoned_) {
    // Answers to it may never come: nothing more is asked of the server.
    FreeHandle();
    return;
  }
  std::exception_ptr write_err;
  try {
    Flush();
  } catch (...) {
    write_err = std::current_exception();
  }
  if (abandoned_) {
    FreeHandle();
    std::rethrow_exception(write_err);
  }
  try {
    StopReading();
    sftp_->conn_->Blocking([&] {
      const int rc = sftp_close(std::exchange(file_, nullptr));
      if (rc != SSH_NO_ERROR && !write_err) sftp_->Fail("close", path_);
    });
  } catch (...) {
    if (file_ != nullptr) {
      // The channel is past use (its answers unknown): the handle goes with it, the memory here.
      if (reading_) sftp_->conn_->Mute(*sftp_->channel_);
      FreeHandle();
    }
    if (!write_err) throw;
  }
  if (write_err) std::rethrow_exception(write_err);
}

void SftpFile::FreeHandle() {
  std::free(file_->name);
  ssh_string_free(file_->handle);
  std::free(std::exchange(file_, nullptr));
}

// A write that ended before its answers came, or in the middle of a request: neither the file nor
// the client's channel can be trusted with another request.
void SftpFile::Abandon() {
  abandoned_ = true;
  sftp_->abandoned_ = true;
  writes_.clear();
}

// Writes are sent as SFTP requests on the session's channel, up to kWritesInFlight at a time, and
// their status answers are read back here. libssh's own SFTP calls are not made meanwhile, so
// nothing else reads that channel.
void SftpFile::Write(std::string_view data, const base::Context& ctx) {
  if (abandoned_) {
    throw SftpError(base::Sprintf("sftp: write %s: transfer abandoned", path_), SSH_FX_FAILURE);
  }
  internal::Conn& conn = *sftp_->conn_;
  internal::Channel& ch = *sftp_->channel_;
  const auto limit = conn.StallLimit();
  const size_t handle_len = ssh_string_len(file_->handle);
  while (!data.empty()) {
    const size_t n = std::min(data.size(), kMaxWrite);
    AwaitWrites(kWritesInFlight - 1, ctx);
    // One buffer for every request of the file: no allocation per block.
    std::string& packet = write_buf_;
    packet.clear();
    PutU32(packet, static_cast<uint32_t>(1 + 4 + 4 + handle_len + 8 + 4 + n));
    packet.push_back(static_cast<char>(kFxpWrite));
    const size_t id_at = packet.size();
    PutU32(packet, 0);
    PutU32(packet, static_cast<uint32_t>(handle_len));
    packet.append(static_cast<const char*>(ssh_string_data(file_->handle)), handle_len);
    PutU32(packet, static_cast<uint32_t>(write_offset_ >> 32));
    PutU32(packet, static_cast<uint32_t>(write_offset_));
    PutU32(packet, static_cast<uint32_t>(n));
    packet.append(data.data(), n);
    uint32_t id = 0;
    bool numbered = false;
    size_t sent = 0;
    bool stalled = false;
    auto last = std::chrono::steady_clock::now();
    try {
      conn.Await(ctx, [&] {
        if (!numbered) {
          numbered = true;
          id = ++sftp_->sftp_->id_counter;
          for (int i = 0; i < 4; ++i) packet[id_at + i] = static_cast<char>(id >> (24 - 8 * i));
        }
        // The server's window decides how much goes at once; a server that stopped reading
        // keeps it shut.
        const int w = ssh_channel_write(ch.ch, packet.data() + sent,
                                        static_cast<uint32_t>(packet.size() - sent));
        if (w < 0) sftp_->Fail("write", path_);
        const auto now = std::chrono::steady_clock::now();
        if (w > 0) last = now;
        sent += static_cast<size_t>(w);
        stalled = sent < packet.size() && now - last > limit;
        return sent == packet.size() || stalled;
      });
    } catch (...) {
      Abandon();
      throw;
    }
    if (stalled) {
      Abandon();
      throw SftpError(base::Sprintf("sftp: write %s: no answer from the server", path_),
                      SSH_FX_FAILURE);
    }
    writes_.push_back(id);
    write_offset_ += n;
    data.remove_prefix(n);
  }
}

void SftpFile::Flush() { AwaitWrites(0, base::Context::Background()); }

void SftpFile::AwaitWrites(size_t at_most, const base::Context& ctx) {
  if (writes_.size() <= at_most) return;
  internal::Conn& conn = *sftp_->conn_;
  internal::Channel& ch = *sftp_->channel_;
  if (read_buf_.empty()) read_buf_.resize(16 * 1024);
  std::string failure;
  bool refused = false;  // the server answered with a failure: the channel is in order
  const auto limit = conn.StallLimit();
  auto last = std::chrono::steady_clock::now();
  const auto await = [&](const std::function<bool()>& step) {
    try {
      conn.Await(ctx, step);
    } catch (...) {
      Abandon();
      throw;
    }
  };
  await([&] {
    const size_t before = writes_.size();
    for (;;) {
      const int n = ssh_channel_read_nonblocking(ch.ch, read_buf_.data(),
                                                 static_cast<uint32_t>(read_buf_.size()), 0);
      if (n == SSH_EOF || n == SSH_ERROR) {
        writes_.clear();
        failure = "connection lost";
        return true;
      }
      if (n <= 0) break;
      rx_.append(read_buf_.data(), static_cast<size_t>(n));
    }
    size_t at = 0;
    while (rx_.size() - at >= 4 && rx_.size() - at >= 4 + size_t{GetU32(rx_, at)}) {
      const size_t len = GetU32(rx_, at);
      const std::string_view packet(rx_.data() + at + 4, len);
      at += 4 + len;
      if (packet.size() < 9 || static_cast<uint8_t>(packet[0]) != kFxpStatus) {
        if (failure.empty()) failure = "unexpected answer";
        continue;
      }
      const uint32_t id = GetU32(packet, 1);
      const uint32_t code = GetU32(packet, 5);
      // Answers come in the order of the requests, so this is nearly always the first one.
      if (auto it = std::find(writes_.begin(), writes_.end(), id); it != writes_.end()) {
        writes_.erase(it);
      }
      if (code != SSH_FX_OK && failure.empty()) {
        std::string why = StatusText(static_cast<int>(code));
        if (packet.size() >= 13) {
          const size_t mlen = GetU32(packet, 9);
          if (mlen > 0 && 13 + mlen <= packet.size()) why = packet.substr(13, mlen);
        }
        failure = why.empty() ? "failure" : why;
        refused = true;
      }
    }
    rx_.erase(0, at);
    const auto now = std::chrono::steady_clock::now();
    if (writes_.size() != before) last = now;
    if (now - last > limit) {
      if (failure.empty()) failure = "no answer from the server";
      refused = false;  // answers still owed: the channel cannot be trusted
      return true;
    }
    // The writes sent after a refused one still answer: they are taken here, so that the next
    // request on the channel reads its own answer and not one of theirs.
    if (refused) return writes_.empty();
    return writes_.size() <= at_most || !failure.empty();
  });
  if (!failure.empty()) {
    if (!refused) Abandon();
    writes_.clear();
    throw SftpError(base::Sprintf("sftp: write %s: %s", path_, failure), SSH_FX_FAILURE);
  }
}

int64_t SftpFile::Size() {
  StopReading();
  int64_t size = 0;
  sftp_->conn_->Blocking([&] {
    sftp_attributes a = sftp_fstat(file_);
    if (a == nullptr) sftp_->Fail("stat", path_);
    size = static_cast<int64_t>(a->size);
    sftp_attributes_free(a);
  });
  return size;
}

// Reads go out as our own requests, kReadAhead at a time. While they run the pump hands the
// channel's data to the client's inbox, which is taken whole under the lock and parsed outside
// it; libssh's SFTP calls resume only once every answer has come in.
void SftpFile::Receive(const base::Context& ctx, bool ask) {
  internal::Conn& conn = *sftp_->conn_;
  internal::Channel& ch = *sftp_->channel_;
  std::string& inbox = sftp_->inbox_;
  const size_t handle_len = ssh_string_len(file_->handle);
  const auto limit = conn.StallLimit();
  auto last = std::chrono::steady_clock::now();
  bool lost = false;
  bool stalled = false;
  conn.Await(ctx, [&] {
    if (!reading_) {
      ch.out = &inbox;
      reading_ = true;
      widen_ = std::make_unique_for_overwrite<char[]>(kReadWindow);
    }
    // A read that asks for more than the window widens it; it returns only what libssh held
    // before the inbox took the channel's data.
    const int held = ssh_channel_read(ch.ch, widen_.get(), kReadWindow, 0);
    if (held > 0) inbox.append(widen_.get(), static_cast<size_t>(held));
    while (ask && !eof_ && pending_.size() < kReadAhead && next_request_ < end_) {
      const auto len = static_cast<uint32_t>(std::min<uint64_t>(read_size_, end_ - next_request_));
      const uint32_t id = ++sftp_->sftp_->id_counter;
      PutU32(requests_, static_cast<uint32_t>(1 + 4 + 4 + handle_len + 8 + 4));
      requests_.push_back(static_cast<char>(kFxpRead));
      PutU32(requests_, id);
      PutU32(requests_, static_cast<uint32_t>(handle_len));
      requests_.append(static_cast<const char*>(ssh_string_data(file_->handle)), handle_len);
      PutU32(requests_, static_cast<uint32_t>(next_request_ >> 32));
      PutU32(requests_, static_cast<uint32_t>(next_request_));
      PutU32(requests_, len);
      pending_.push_back(Pending{.id = id, .offset = next_request_, .len = len});
      next_request_ += len;
    }
    if (!requests_.empty()) {
      const int w =
          ssh_channel_write(ch.ch, requests_.data(), static_cast<uint32_t>(requests_.size()));
      if (w < 0) {
        lost = true;
        return true;
      }
      requests_.erase(0, static_cast<size_t>(w));
    }
    if (!inbox.empty()) {
      if (rx_pos_ == rx_.size()) {
        rx_.clear();
        rx_pos_ = 0;
        rx_.swap(inbox);  // no copy: the pump fills the old buffer next
      } else {
        rx_.erase(0, rx_pos_);
        rx_pos_ = 0;
        rx_.append(inbox);
        inbox.clear();
      }
      return true;
    }
    if (ch.remote_eof) {
      lost = true;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (pending_.empty()) last = now;
    if (now - last > limit) {
      stalled = true;
      return true;
    }
    return false;
  });
  if (lost) ReadFailed("connection lost", SSH_FX_CONNECTION_LOST);
  if (stalled) ReadFailed("no answer from the server", SSH_FX_NO_CONNECTION);
}

[[noreturn]] void SftpFile::ReadFailed(const std::string& why, int code) {
  throw SftpError(base::Sprintf("sftp: read %s: %s", path_, why), code);
}

// Parses the next answer in rx_, if whole, and gives what it delivers in `data`. False when rx_
// holds no whole answer.
bool SftpFile::TakeAnswer(std::string_view& data) {
  const size_t avail = rx_.size() - rx_pos_;
  if (avail < 4) return false;
  const size_t len = GetU32(rx_, rx_pos_);
  if (avail < 4 + size_t{len}) return false;
  const std::string_view packet(rx_.data() + rx_pos_ + 4, len);
  rx_pos_ += 4 + len;
  if (packet.size() < 5) ReadFailed("unexpected answer", SSH_FX_BAD_MESSAGE);
  const uint8_t type = static_cast<uint8_t>(packet[0]);
  const uint32_t id = GetU32(packet, 1);
  auto it =
      std::find_if(pending_.begin(), pending_.end(), [id](const Pending& p) { return p.id == id; });
  if (it == pending_.end()) ReadFailed("answer to no request", SSH_FX_BAD_MESSAGE);
  const std::string_view body = packet.substr(5);
  if (it != pending_.begin()) {
    // Servers may answer out of turn: kept until the requests before it are answered.
    it->answered = true;
    it->type = type;
    it->early.assign(body);
    return true;
  }
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  Deliver(p, type, body, data);
  // Answers that came early and are now in turn.
  while (data.empty() && !pending_.empty() && pending_.front().answered) {
    held_ = std::move(pending_.front().early);
    Pending q = std::move(pending_.front());
    pending_.pop_front();
    Deliver(q, q.type, held_, data);
  }
  return true;
}

// The answer to the oldest request: its data in `data`, the end of the file, or a failure.
void SftpFile::Deliver(Pending& p, uint8_t type, std::string_view body, std::string_view& data) {
  if (p.drop) return;
  if (type == kFxpData && body.size() >= 4 && 4 + size_t{GetU32(body, 0)} <= body.size()) {
    const uint32_t got = GetU32(body, 0);
    if (got > p.len) {
      DropReads();
      ReadFailed("answer longer than asked", SSH_FX_BAD_MESSAGE);
    }
    if (got == 0) {
      eof_ = true;
      DropReads();
      return;
    }
    data = body.substr(4, got);
    offset_ += got;
    if (got < p.len) {
      // A short answer: the requests behind it asked for the wrong offsets. Start again right
      // after it; at the end of the file that just reads nothing. A server that answers less
      // than asked keeps doing so: ask for that much from now on.
      DropReads();
      read_size_ = got;
    }
    return;
  }
  if (type == kFxpStatus && body.size() >= 4) {
    const uint32_t code = GetU32(body, 0);
    DropReads();
    if (code == SSH_FX_EOF) {
      eof_ = true;
      return;
    }
    std::string why = StatusText(static_cast<int>(code));
    if (body.size() >= 8) {
      const size_t mlen = GetU32(body, 4);
      if (mlen > 0 && 8 + mlen <= body.size()) why = std::string(body.substr(8, mlen));
    }
    ReadFailed(why.empty() ? "failure" : why, static_cast<int>(code));
  }
  DropReads();
  ReadFailed("unexpected answer", SSH_FX_BAD_MESSAGE);
}

// The requests in flight are answered to no one; reading goes on from the next byte not yet
// handed out.
void SftpFile::DropReads() {
  for (auto& p : pending_) {
    p.drop = true;
    p.early.clear();
  }
  next_request_ = offset_;
}

void SftpFile::ReadRange(uint64_t from, uint64_t to) {
  offset_ = next_request_ = from;
  end_ = to;
  // What the last range learnt at its end says nothing about this one.
  eof_ = false;
  read_size_ = kReadSize;
  chunk_ = {};
}

std::string_view SftpFile::Next(const base::Context& ctx) {
  if (!chunk_.empty()) return std::exchange(chunk_, {});
  std::string_view data;
  for (;;) {
    while (TakeAnswer(data)) {
      if (!data.empty()) return data;
    }
    // Nothing left to hand out: wait for the dropped requests too, so that libssh finds the
    // channel as it left it.
    if (eof_ || offset_ >= end_) {
      StopReading();
      return {};
    }
    Receive(ctx, true);
  }
}

// Takes in the answers of every request in flight and gives the channel back to libssh.
void SftpFile::StopReading() {
  if (!reading_) return;
  // The unread rest of an answer outlives the buffers it was parsed from.
  const bool in_held = !chunk_.empty() && chunk_.data() >= held_.data() &&
                       chunk_.data() < held_.data() + held_.size();
  if (!chunk_.empty() && !in_held) {
    held_.assign(chunk_);
    chunk_ = held_;
  }
  DropReads();
  std::string_view unused;
  // A fresh context: the answers are on their way whatever became of the reader.
  const base::Context ctx = base::Context::Background();
  while (!pending_.empty()) {
    while (TakeAnswer(unused)) {
    }
    if (!pending_.empty()) Receive(ctx, false);
  }
  sftp_->conn_->Mute(*sftp_->channel_);
  reading_ = false;
  if (rx_pos_ != rx_.size() || !sftp_->inbox_.empty()) {
    ReadFailed("unexpected answer", SSH_FX_BAD_MESSAGE);
  }
  rx_.clear();
  rx_pos_ = 0;
  requests_.clear();
}

size_t SftpFile::Read(char* buf, size_t n) {
  if (chunk_.empty()) chunk_ = Next();
  const size_t take = std::min(n, chunk_.size());
  std::memcpy(buf, chunk_.data(), take);
  chunk_.remove_prefix(take);
  return take;
}

}  // namespace zuvak::gorlin
