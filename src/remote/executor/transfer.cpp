// File transfer of the SSH executor over SFTP, on the SFTP session its connection keeps between
// transfers (large downloads on a second connection too), with an optional progress bar and a
// cancellation check per block.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <streambuf>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "cli/progress/progressbar.h"
#include "cli/progress/stream.h"
#include "core/errx.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/logger.h"
#include "core/mapped_file.h"
#include "core/util.h"
#include "remote/executor/ssh.h"
#include "remote/gorlin/client.h"
#include "remote/gorlin/known_hosts.h"
#include "remote/gorlin/sftp.h"

namespace zuvak::executor {

namespace {

constexpr size_t kBlock = gorlin::SftpFile::kMaxWrite;
// How long the removal of a failed upload's file may take.
constexpr base::Duration kCleanupTimeout = std::chrono::seconds(30);

// The remote file as a stream, so that the progress reader can wrap it. The stream reads the
// file's answers where they were received.
class SftpStreamBuf : public std::streambuf {
 public:
  SftpStreamBuf(gorlin::SftpFile& file, const base::Context& ctx) : file_(file), ctx_(ctx) {}

 protected:
  int_type underflow() override {
    const std::string_view data = file_.Next(ctx_);
    if (data.empty()) return traits_type::eof();
    // Only read from: the get area never writes.
    char* p = const_cast<char*>(data.data());
    setg(p, p, p + data.size());
    return traits_type::to_int_type(*p);
  }

 private:
  gorlin::SftpFile& file_;
  const base::Context& ctx_;
};

// A range of memory as a stream, read where it lies.
class MemoryStreamBuf : public std::streambuf {
 public:
  explicit MemoryStreamBuf(std::string_view data) {
    char* p = const_cast<char*>(data.data());  // the get area is only read from
    setg(p, p, p + data.size());
  }
};

// Downloads this large are read by a second connection too, each taking the next piece of the
// file in turn. One connection's data passes through one server process, one pipe and one pump,
// and waits at each: two keep both ends busier than one, however many requests it has out.
constexpr int64_t kSplitAt = 64 << 20;
// Large enough that starting a piece costs little, small enough that neither connection waits
// long for the other's last one.
constexpr uint64_t kPiece = 32 << 20;

// The pieces of a download that no connection has taken yet.
class Pieces {
 public:
  // [0, size) in pieces, the last one reaching to wherever the file ends.
  explicit Pieces(uint64_t size) {
    for (uint64_t at = 0; at < size; at += kPiece) {
      left_.emplace_back(at, at + kPiece < size ? at + kPiece : UINT64_MAX);
    }
  }
  bool Take(uint64_t& from, uint64_t& to) {
    std::lock_guard<std::mutex> lock(mu_);
    if (left_.empty()) return false;
    std::tie(from, to) = left_.front();
    left_.pop_front();
    return true;
  }
  // What a connection that failed did not read of its piece.
  void Return(uint64_t from, uint64_t to) {
    std::lock_guard<std::mutex> lock(mu_);
    left_.emplace_front(from, to);
  }
  // A piece ended at `at`, short of its end: the file shrank while it was read.
  void Ended(uint64_t at) {
    std::lock_guard<std::mutex> lock(mu_);
    end_ = std::min(end_, at);
  }
  // Where the file ended as read, UINT64_MAX when at its last piece's end.
  uint64_t End() {
    std::lock_guard<std::mutex> lock(mu_);
    return end_;
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<uint64_t, uint64_t>> left_;
  uint64_t end_ = UINT64_MAX;
};

// Reads one piece after another into the local file, positioned writes only.
void ReadPieces(const base::Context& ctx, gorlin::SftpFile& file, Pieces& pieces,
                const std::function<void(uint64_t, std::string_view)>& write) {
  uint64_t from = 0, to = 0;
  while (pieces.Take(from, to)) {
    file.ReadRange(from, to);
    try {
      for (std::string_view d; !(d = file.Next(ctx)).empty(); from += d.size()) write(from, d);
    } catch (...) {
      pieces.Return(from, to);
      throw;
    }
    if (to != UINT64_MAX && from < to) pieces.Ended(from);
  }
}

// The second connection of a large download, on a thread of its own. It gives up quietly: what
// it did not read, the first connection reads.
class SpareReader {
 public:
  SpareReader(const gorlin::Config& cfg, std::string remote, gorlin::DownloadSink sink,
              Pieces& pieces, progressbar::Reader* bar, const base::Context& ctx,
              logger::Logger& lg)
      : cfg_(cfg),
        remote_(std::move(remote)),
        sink_(std::move(sink)),
        pieces_(pieces),
        bar_(bar),
        ctx_(base::WithCancel(ctx)),
        lg_(lg) {
    // The first connection showed the banner, warned of unusable keys and recorded the host key.
    cfg_.BannerCallback = nullptr;
    cfg_.KeySkipped = nullptr;
    if (cfg_.Proxy) {
      cfg_.Proxy = std::make_shared<gorlin::Config>(*cfg_.Proxy);
      cfg_.Proxy->BannerCallback = nullptr;
      cfg_.Proxy->KeySkipped = nullptr;
    }
    // A jump host connection of its own too: a second stream is what it is for.
    cfg_.Jumps = nullptr;
    thread_ = std::thread([this] { Run(); });
  }
  ~SpareReader() {
    ctx_.second();
    thread_.join();
  }
  // Waits until it stopped; its pieces are read or back with the others. One still connecting
  // is cancelled first.
  void Wait() {
    if (!reading_.load()) ctx_.second();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

 private:
  void Run() {
    std::shared_ptr<gorlin::Client> client;
    try {
      gorlin::DialCanceller canceller;
      auto reg = ctx_.first.OnCancel([&] { canceller.Cancel(); });
      client = gorlin::Dial("tcp", cfg_, &canceller);
      auto sftp = client->NewSftp(ctx_.first);
      auto file = sftp->Open(remote_);
      reading_ = true;
      ReadPieces(ctx_.first, *file, pieces_, [&](uint64_t at, std::string_view d) {
        sink_.WriteAt(at, d);
        if (bar_ != nullptr) bar_->Count(static_cast<int64_t>(d.size()));
      });
    } catch (const gorlin::HostKeyError& e) {
      // The first connection passed the same check a moment ago.
      lg_.Warnf("second connection for %q refused: %s", remote_, e.what());
    } catch (...) {
      lg_.Debugf("second connection for %q stopped: %s", remote_,
                 base::ErrorText(std::current_exception()));
    }
    if (client) client->Close();
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  gorlin::Config cfg_;
  std::string remote_;
  gorlin::DownloadSink sink_;
  Pieces& pieces_;
  progressbar::Reader* bar_;
  std::pair<base::Context, base::CancelFunc> ctx_;
  logger::Logger& lg_;
  std::atomic<bool> reading_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// A bar counting what is read through it, null when bars are off; it finishes when it goes.
struct Bar {
  Bar(const std::string& label, std::istream& source, const std::function<int64_t()>& size,
      bool show, logger::Logger& lg) {
    if (!show || !progressbar::IsEnableProgressBar()) return;
    int64_t total = 0;
    try {
      total = size();
    } catch (const std::exception& e) {
      lg.Errorf("failed to stat: %s", e.what());
      throw;
    }
    reader = progressbar::NewProxyReader(label, source, total);
    reader->exceptions(std::ios::badbit);
  }
  ~Bar() {
    if (reader) reader->Close();
  }
  std::unique_ptr<progressbar::Reader> reader;
};

// Copies `source` to `write`, block by block, stopping with the context's error once it ends.
void IoCopyWithProgress(const base::Context& ctx, const std::string& label, std::istream& source,
                        const std::function<int64_t()>& size,
                        const std::function<void(std::string_view)>& write, bool show,
                        logger::Logger& lg) {
  source.exceptions(std::ios::badbit);
  Bar bar(label, source, size, show, lg);
  std::istream* src = bar.reader ? bar.reader.get() : &source;
  std::vector<char> buf(kBlock);
  try {
    for (;;) {
      ctx.ThrowIfDone();
      src->read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto n = src->gcount();
      if (n <= 0) break;
      write(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
  } catch (const std::exception& e) {
    lg.Errorf("failed to upload: %s", e.what());
    throw;
  }
}

// A large download: this connection and a second one read its pieces.
void DownloadInPieces(const base::Context& ctx, const gorlin::Config& cfg,
                      const std::string& remote, gorlin::SftpFile& file, int fd,
                      const std::string& local, gorlin::DownloadSink& sink, int64_t size,
                      const std::string& label, bool show, logger::Logger& lg) {
  std::istringstream none;  // both connections count their bytes themselves
  Bar bar(
      label, none, [&] { return size; }, show, lg);
  Pieces pieces(static_cast<uint64_t>(size));
  const auto write = [&](uint64_t at, std::string_view data) {
    ctx.ThrowIfDone();
    sink.WriteAt(at, data);
    if (bar.reader) bar.reader->Count(static_cast<int64_t>(data.size()));
  };
  try {
    SpareReader spare(cfg, remote, gorlin::DownloadSink(fd, local), pieces, bar.reader.get(), ctx,
                      lg);
    ReadPieces(ctx, file, pieces, write);
    spare.Wait();
    ReadPieces(ctx, file, pieces, write);  // what it left
  } catch (const std::exception& e) {
    lg.Errorf("failed to upload: %s", e.what());
    throw;
  }
  if (const uint64_t end = pieces.End(); end != UINT64_MAX) {
    if (ftruncate(fd, static_cast<off_t>(end)) != 0) {
      throw base::Error(base::Sprintf("truncate %s: %s", local, std::strerror(errno)));
    }
  }
}

// The connection's kept SFTP session or a new one. A transfer that fails drops its session: it
// may hold answers still on their way.
std::unique_ptr<gorlin::SftpClient> TakeSftp(const base::Context& ctx, gorlin::Client& client,
                                             logger::Logger& lg) {
  try {
    return client.TakeSftp(ctx);
  } catch (const std::exception& e) {
    lg.Errorf("failed to new sftp client: %s", e.what());
    throw;
  }
}

// An upload's new file takes the owner of the file it replaces where the server lets it (root
// replacing a user's file gives the user the new one, as writing over it did).
void KeepOwner(gorlin::SftpClient& sftp, const std::string& staged, const gorlin::FileInfo& old) {
  const gorlin::FileInfo now = sftp.Lstat(staged);
  if (now.uid == old.uid && now.gid == old.gid) return;
  try {
    sftp.Chown(staged, old.uid, old.gid);
  } catch (const gorlin::SftpError&) {
    // Not ours to give away: the uploader owns it, as a new file.
  }
}

// Removes the new file of a failed upload, on a session of its own when the transfer's was cut off
// in the middle of a request. Bounded: the connection may be what failed.
void RemoveStaged(gorlin::Client& client, std::unique_ptr<gorlin::SftpClient> sftp,
                  const std::string& staged, logger::Logger& lg) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCleanupTimeout);
  try {
    if (!sftp->Usable()) {
      sftp.reset();
      sftp = client.NewSftp(ctx);
    }
    sftp->Remove(staged);
  } catch (const std::exception& e) {
    lg.Warnf("failed to remove %q: %s", staged, e.what());
  }
  cancel();
}

// The local file of a download while it arrives: "<dest>.part", removed unless committed.
struct PartFile {
  explicit PartFile(std::string dest_path) : dest(std::move(dest_path)), path(dest + ".part") {
    struct stat st {};
    const bool replacing = ::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const mode_t mode = replacing ? (st.st_mode & 07777) : 0644;
    ::unlink(path.c_str());  // a leftover of a run that was killed
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd || (replacing && ::fchmod(fd.get(), mode) != 0)) {
      const int err = errno;
      if (fd) ::unlink(path.c_str());
      try {
        throw base::Error(base::Sprintf("open %s: %s", path, std::strerror(err)));
      } catch (...) {
        base::Wrap("open local file");
      }
    }
  }
  ~PartFile() {
    if (!committed) ::unlink(path.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Call once the data is on disk.
  void Commit() {
    if (::rename(path.c_str(), dest.c_str()) != 0) {
      throw base::Error(base::Sprintf("rename %s: %s", path, std::strerror(errno)));
    }
    committed = true;
    // The new name on disk too.
    UniqueFd dir(::open(base::path::Dir(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
  }

  std::string dest;
  std::string path;
  UniqueFd fd;
  bool committed = false;
};

}  // namespace

// The upload goes to a new file beside the target, made with the final mode, and replaces the
// target once complete: until then the old file stays whole and as readable as it was, and the
// new content is never readable beyond its own mode.
void SSH::DoUpload(const base::Context& ctx, const std::string& local, const std::string& remote,
                   const TransferOpts& opts) {
  const TransferOpt opt = NewTransferOpt(opts);
  if (!file::IsExist(local)) throw errx::ErrFileNotExist.WithArgs(local);
  // 0644 whatever the local mode unless the caller gives one; callers that need a private file
  // give its mode or narrow it afterwards.
  uint32_t mode = 0644;
  if (!opt.Mode.empty()) {
    const auto parsed = ParseOctalMode(opt.Mode, 07777);
    if (!parsed) throw base::Error(base::Sprintf("invalid file mode %q", opt.Mode));
    mode = *parsed;
  }
  // The caller's one read of the file, shared with other uploads, else a read of its own.
  MemoryStreamBuf content(opt.Content ? opt.Content->Data() : std::string_view());
  std::istream content_in(&content);
  // A regular file only, opened without waiting: a pipe named as the file holds up nothing.
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> file_buf;
  if (!opt.Content) {
    UniqueFd fd;
    try {
      fd = file::OpenRegularFile(local);
    } catch (const std::exception& e) {
      lg_->Errorf("failed to open local file %q: %s", local, e.what());
      throw;
    }
    file_buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd.get(), std::ios::in);
    fd.release();  // the buffer closes it
  }
  std::istream file_in(file_buf.get());
  std::istream& in = opt.Content ? content_in : file_in;
  auto client = Connect(ctx);
  auto sftp = TakeSftp(ctx, *client, *lg_);
  if (opt.DeleteIfExists) {
    try {
      sftp->Remove(remote);
    } catch (const std::exception&) {
    }
  }
  std::optional<gorlin::FileInfo> old;
  try {
    old = sftp->Lstat(remote);
  } catch (const gorlin::SftpError&) {
  }
  const std::string staged = base::path::Join(
      base::path::Dir(remote), "." + base::path::Base(remote) + "." + util::RandomString(8, 2));
  lg_->Debug("create remote file " + staged);
  std::unique_ptr<gorlin::SftpFile> file;
  try {
    file = sftp->CreateNew(staged, mode);
  } catch (const std::exception& e) {
    lg_->Errorf("failed to create remote file %q: %s", remote, e.what());
    throw;
  }
  try {
    lg_->Debug("upload remote file " + staged);
    IoCopyWithProgress(
        ctx, base::Sprintf("To %s", host_), in,
        [&] {
          return static_cast<int64_t>(opt.Content ? opt.Content->Data().size()
                                                  : std::filesystem::file_size(local));
        },
        [&](std::string_view data) { file->Write(data, ctx); }, opt.ShowProgress, *lg_);
    file->Close();
    file.reset();
    if (old && S_ISREG(old->mode)) KeepOwner(*sftp, staged, *old);
    lg_->Debug("chmod on remote file " + staged);
    try {
      sftp->Chmod(staged, mode);  // the server's umask may have narrowed it
    } catch (const std::exception& e) {
      lg_->Errorf("failed to chmod on remote file %q: %s", remote, e.what());
      throw;
    }
    sftp->Rename(ctx, staged, remote);
  } catch (...) {
    file.reset();
    RemoveStaged(*client, std::move(sftp), staged, *lg_);
    throw;
  }
  client->KeepSftp(std::move(sftp));
  lg_->Debugf("upload %q to %q success", local, remote);
}

// The download goes to "<local>.part" and takes the final name once complete and on disk; a
// failure leaves the destination as it was. The part has the mode the destination will have: an
// existing file's, else 0644 less the umask.
void SSH::DoDownload(const base::Context& ctx, const std::string& remote, const std::string& local,
                     const TransferOpts& opts) {
  const TransferOpt opt = NewTransferOpt(opts);
  if (file::IsDir(local)) {
    throw base::Error(base::Sprintf("local path should be a file, not dir: %q", local));
  }
  PartFile part(local);
  const int fd = part.fd.get();
  auto client = Connect(ctx);
  auto sftp = TakeSftp(ctx, *client, *lg_);
  lg_->Debug("open remote file " + remote);
  std::unique_ptr<gorlin::SftpFile> file;
  try {
    file = sftp->Open(remote);
  } catch (const std::exception& e) {
    lg_->Errorf("failed to open remote file %q: %s", remote, e.what());
    throw;
  }
  // Unknown size: one connection, and the bar, if any, reports the failure.
  int64_t size = -1;
  std::exception_ptr stat_err;
  try {
    size = file->Size();
  } catch (const std::exception&) {
    stat_err = std::current_exception();
  }
  const std::string label = base::Sprintf("From %s", host_);
  gorlin::DownloadSink sink(fd, part.path);
  if (size >= kSplitAt) {
    DownloadInPieces(ctx, client->config(), remote, *file, fd, part.path, sink, size, label,
                     opt.ShowProgress, *lg_);
  } else {
    SftpStreamBuf sbuf(*file, ctx);
    std::istream source(&sbuf);
    IoCopyWithProgress(
        ctx, label, source,
        [&] {
          if (stat_err) std::rethrow_exception(stat_err);
          return size;
        },
        [&](std::string_view data) { sink.Write(data); }, opt.ShowProgress, *lg_);
  }
  file.reset();
  client->KeepSftp(std::move(sftp));
  try {
    sink.Sync();
    part.Commit();
  } catch (const std::exception& e) {
    lg_->Errorf("failed to flush to local file %q: %s", local, e.what());
    throw;
  }
  lg_->Debugf("download %q to %q success", remote, local);
}

}  // namespace zuvak::executor
