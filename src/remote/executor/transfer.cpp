// File transfer of the SSH executor over SFTP, on the SFTP session its connection keeps between
// transfers, with an optional progress bar and a cancellation check per block.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <streambuf>
#include <vector>

#include "base/format.h"
#include "cli/progress/progressbar.h"
#include "cli/progress/stream.h"
#include "core/errx.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/logger.h"
#include "remote/executor/ssh.h"
#include "remote/gorlin/client.h"
#include "remote/gorlin/sftp.h"

namespace zuvak::executor {

namespace {

constexpr size_t kBlock = gorlin::SftpFile::kMaxWrite;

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

// Copies `source` to `write`, block by block, stopping with the context's error once it ends.
void IoCopyWithProgress(const base::Context& ctx, const std::string& label, std::istream& source,
                        const std::function<int64_t()>& size,
                        const std::function<void(std::string_view)>& write, bool show,
                        logger::Logger& lg) {
  std::unique_ptr<progressbar::Reader> bar;
  std::istream* src = &source;
  source.exceptions(std::ios::badbit);
  if (show && progressbar::IsEnableProgressBar()) {
    int64_t total = 0;
    try {
      total = size();
    } catch (const std::exception& e) {
      lg.Errorf("failed to stat: %s", e.what());
      throw;
    }
    bar = progressbar::NewProxyReader(label, source, total);
    bar->exceptions(std::ios::badbit);
    src = bar.get();
  }
  struct Finish {
    std::unique_ptr<progressbar::Reader>& bar;
    ~Finish() {
      if (bar) bar->Close();
    }
  } finish{bar};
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

}  // namespace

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
  std::ifstream in(local, std::ios::binary);
  if (!in) {
    const std::string cause = base::Sprintf("open %s: %s", local, std::strerror(errno));
    lg_->Errorf("failed to open local file %q: %s", local, cause);
    throw base::Error(cause);
  }
  auto client = Connect(ctx);
  auto sftp = TakeSftp(ctx, *client, *lg_);
  if (opt.DeleteIfExists) {
    try {
      sftp->Remove(remote);
    } catch (const std::exception&) {
    }
  }
  lg_->Debug("create remote file " + remote);
  std::unique_ptr<gorlin::SftpFile> file;
  try {
    file = sftp->Create(remote, mode);
  } catch (const std::exception& e) {
    lg_->Errorf("failed to create remote file %q: %s", remote, e.what());
    throw;
  }
  lg_->Debug("upload remote file " + remote);
  IoCopyWithProgress(
      ctx, base::Sprintf("To %s", host_), in,
      [&] { return static_cast<int64_t>(std::filesystem::file_size(local)); },
      [&](std::string_view data) { file->Write(data, ctx); }, opt.ShowProgress, *lg_);
  file->Close();
  file.reset();
  lg_->Debug("chmod on remote file " + remote);
  try {
    sftp->Chmod(remote, mode);
  } catch (const std::exception& e) {
    lg_->Errorf("failed to chmod on remote file %q: %s", remote, e.what());
    throw;
  }
  client->KeepSftp(std::move(sftp));
  lg_->Debugf("upload %q to %q success", local, remote);
}

void SSH::DoDownload(const base::Context& ctx, const std::string& remote, const std::string& local,
                     const TransferOpts& opts) {
  const TransferOpt opt = NewTransferOpt(opts);
  if (file::IsDir(local)) {
    throw base::Error(base::Sprintf("local path should be a file, not dir: %q", local));
  }
  const int fd = open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    try {
      throw base::Error(base::Sprintf("open %s: %s", local, std::strerror(errno)));
    } catch (...) {
      base::Wrap("open local file");
    }
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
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
  SftpStreamBuf sbuf(*file, ctx);
  std::istream source(&sbuf);
  gorlin::DownloadSink sink(fd, local);
  IoCopyWithProgress(
      ctx, base::Sprintf("From %s", host_), source, [&] { return file->Size(); },
      [&](std::string_view data) { sink.Write(data); }, opt.ShowProgress, *lg_);
  file.reset();
  client->KeepSftp(std::move(sftp));
  try {
    sink.Sync();
  } catch (const std::exception& e) {
    lg_->Errorf("failed to flush to local file %q: %s", local, e.what());
    throw;
  }
  lg_->Debugf("download %q to %q success", remote, local);
}

}  // namespace zuvak::executor
