/*
 * Identifies files by their leading bytes, reads tar archives through libarchive and writes
 * gzip-compressed ones with its own ustar writer on top of zlib. Listing, size lookup and
 * extraction share one path: OpenArchive picks the decompressor, then NextEntry steps forward
 * through the headers. Packing runs the other way: AddPath and AddTree feed a TarWriter, whose
 * blocks a GzipFile compresses into the target. An entry is written as header, content,
 * FinishEntry, and the TarWriter must close before the GzipFile. Nothing is rolled back on an
 * exception: files already unpacked, or a half-written target, stay on disk.
 */
#include "core/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string_view>

#include "base/errors.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "core/fd.h"
#include "core/file.h"
#include "core/logger.h"

namespace zuvak::util {

namespace {

using namespace std::string_view_literals;

// Enough leading bytes for every entry of the table (the tar magic sits at offset 257).
constexpr size_t kHeadSize = 262;

// The bytes are string views built from sv literals so that an embedded NUL counts: the xz
// signature ends in one, which a plain C string would lose.
struct Magic {
  const char* kind;
  size_t offset;
  std::string_view bytes;
};

// Kinds we meet among packages and dumps; the first match wins.
constexpr Magic kMagics[] = {
    {"gz", 0, "\x1f\x8b\x08"sv},
    {"bz2", 0, "BZh"sv},
    {"xz", 0, "\xfd\x37zXZ\x00"sv},
    {"zst", 0, "\x28\xb5\x2f\xfd"sv},
    {"Z", 0, "\x1f\x9d"sv},
    {"Z", 0, "\x1f\xa0"sv},
    {"lz", 0, "LZIP"sv},
    {"7z", 0, "7z\xbc\xaf\x27\x1c"sv},
    {"zip", 0, "PK\x03\x04"sv},
    {"zip", 0, "PK\x05\x06"sv},
    {"zip", 0, "PK\x07\x08"sv},
    {"rar", 0, "Rar!\x1a\x07"sv},
    {"rpm", 0, "\xed\xab\xee\xdb"sv},
    {"deb", 0, "!<arch>\ndebian-binary"sv},
    {"elf", 0, "\177ELF"sv},
    {"tar", 257, "ustar"sv},
};

// Used after writing, where a delayed write error may first show up at close. The descriptor is
// released before the call, so the destructor does not close the same number again when this
// throws.
void CloseFd(UniqueFd& fd, const std::string& path) {
  if (::close(fd.release()) != 0) throw file::PathError("close", path, errno);
}

// ---- reading ----

// The kind of the file read from `fd`, judged from its leading bytes.
std::string DetectFdType(int fd, const std::string& path) {
  std::array<char, kHeadSize> head;
  size_t n = 0;
  // A single read may return fewer bytes than asked for, so it repeats until the buffer is full or
  // the file ends.
  while (n < head.size()) {
    const ssize_t r = ::read(fd, head.data() + n, head.size() - n);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw file::PathError("read", path, errno);
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  const std::string_view got(head.data(), n);
  for (const Magic& m : kMagics) {
    // The length test comes first because a short file may end before the offset: one of 200 bytes
    // can still match gz at 0 but not tar at 257.
    if (got.size() >= m.offset + m.bytes.size() &&
        got.substr(m.offset, m.bytes.size()) == m.bytes) {
      return m.kind;
    }
  }
  // The fallback for whatever matched nothing, an empty file included; it does not mean the
  // content was checked to be text.
  return "text";
}

struct ReadFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The tar reader over the decompressor the leading bytes call for, and the file it reads; freeing
// the reader closes the decompressor before the file closes.
struct ReadArchive {
  UniqueFd fd;
  std::unique_ptr<struct archive, ReadFree> reader;
  struct archive* get() const {
    return reader.get();
  }
};

[[noreturn]] void ThrowArchive(struct archive* a) {
  const char* msg = archive_error_string(a);
  throw base::Error(msg != nullptr ? msg : "archive read failed");
}

ReadArchive OpenArchive(const std::string& path) {
  if (path.empty()) throw base::Error("no tarball specified");
  ReadArchive a;
  std::string kind;
  try {
    // One open for the detection and the read: what is detected is what is read.
    a.fd = file::OpenRegularFile(path);
    kind = DetectFdType(a.fd.get(), path);
    // Detection moved the offset by up to 262 bytes and libarchive reads from the current
    // position, so without the rewind the first header would be cut.
    if (::lseek(a.fd.get(), 0, SEEK_SET) != 0) throw file::PathError("seek", path, errno);
  } catch (...) {
    base::Wrap("detect file type");
  }
  logger::Debugf("detect file type: %s", kind);
  a.reader.reset(archive_read_new());
  if (!a.reader) throw std::bad_alloc();
  // Only gzip and bzip2 get a decompressor. A file of another kind, such as xz, is offered to the
  // tar reader as it is.
  if (kind == "gz") {
    archive_read_support_filter_gzip(a.get());
  } else if (kind == "bz2") {
    archive_read_support_filter_bzip2(a.get());
  } else {
    archive_read_support_filter_none(a.get());
  }
  archive_read_support_format_tar(a.get());
  // An empty file is an archive without entries, not an error.
  archive_read_support_format_empty(a.get());
  if (archive_read_open_fd(a.get(), a.fd.get(), 64 * 1024) != ARCHIVE_OK) ThrowArchive(a.get());
  return a;
}

// False at the end of the archive.
bool NextEntry(struct archive* a, struct archive_entry** entry) {
  const int r = archive_read_next_header(a, entry);
  if (r == ARCHIVE_EOF) return false;
  // A warning still delivers a usable entry, so reading goes on; other results end it with
  // libarchive's message.
  if (r == ARCHIVE_OK || r == ARCHIVE_WARN) return true;
  ThrowArchive(a);
}

std::string EntryName(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  // The first call can return null when the stored name has no form in the current locale; the
  // UTF-8 form is tried before settling for an empty name.
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  return name != nullptr ? name : "";
}

// The entry's place below `target_dir`; an absolute name or one climbing out is refused.
std::string TargetPath(const std::string& target_dir, const std::string& name) {
  // Cleaning comes before the test so that inner steps count: a/../../b becomes ../b and is
  // refused, while a/../b becomes b and passes. The slash in "../" lets an ordinary name such as
  // ..b through.
  const std::string rel = base::path::Clean(name);
  if (base::path::IsAbs(rel) || rel == ".." || rel.starts_with("../")) {
    throw base::Error(
        base::Sprintf("untar: entry %q lies outside the target directory %q", name, target_dir));
  }
  return base::path::Join(target_dir, rel);
}

// Writes the entry's content, at most `room` bytes of it (`over` throws beyond); returns its size.
uint64_t ExtractFile(struct archive* a, const std::string& path, mode_t perm, uint64_t room,
                     const std::function<void()>& over) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!fd) throw file::PathError("open", path, errno);
  std::array<char, 64 * 1024> buf;
  uint64_t written = 0;
  while (true) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) ThrowArchive(a);
    written += static_cast<uint64_t>(n);
    // Checked before the write, so no byte beyond the limit reaches the disk. The loop does not
    // stop by itself here: `over` has to throw.
    if (written > room) over();
    file::WriteFd(fd.get(), std::string_view(buf.data(), static_cast<size_t>(n)), path);
  }
  CloseFd(fd, path);
  return written;
}

// ---- writing ----

constexpr size_t kBlock = 512;

// A gzip stream into a new file.
class GzipFile {
 public:
  explicit GzipFile(const std::string& path) : path_(path) {
    fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd_) throw file::PathError("open", path, errno);
    // 16 above the window bits asks zlib for the gzip wrapper.
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw base::Error("gzip: cannot initialise the compressor");
    }
    // Set only once zlib holds state, since this flag tells the destructor whether there is
    // anything to free.
    open_ = true;
  }
  ~GzipFile() {
    if (open_) deflateEnd(&z_);
  }
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  // Returns when zlib has taken all the input, not when it is on disk: zlib may keep much of it
  // until Close. The callers pass at most 64 KiB or a short pax record, which fits zlib's 32-bit
  // count.
  void Write(const char* data, size_t n) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(n);
    while (z_.avail_in > 0) Deflate(Z_NO_FLUSH);
  }

  void Close() {
    // One call yields at most one buffer of output, so finishing repeats until zlib reports that
    // the last data and the gzip trailer are out. Without Close the file is a truncated gzip
    // stream.
    while (Deflate(Z_FINISH) != Z_STREAM_END) {
    }
    deflateEnd(&z_);
    open_ = false;
    CloseFd(fd_, path_);
  }

 private:
  int Deflate(int flush) {
    std::array<char, 64 * 1024> out;
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    const int r = deflate(&z_, flush);
    // Z_BUF_ERROR passes on purpose: it only says that this call could make no progress. The bytes
    // produced are the buffer size less avail_out, and may be none.
    if (r == Z_STREAM_ERROR) throw base::Error("gzip: compression failed");
    file::WriteFd(fd_.get(), std::string_view(out.data(), out.size() - z_.avail_out), path_);
    return r;
  }

  std::string path_;
  UniqueFd fd_;
  z_stream z_{};
  bool open_ = false;
};

struct TarHeader {
  std::string name;
  std::string linkname;
  char typeflag = '0';
  int64_t mode = 0;
  int64_t uid = 0;
  int64_t gid = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string uname;
  std::string gname;
};

// A ustar writer; what ustar cannot hold (long names, large sizes and ids) goes into a pax record.
class TarWriter {
 public:
  explicit TarWriter(GzipFile& out) : out_(out) {}

  // Starts an entry. Values that do not fit their ustar fields are gathered first as pax records
  // and written as a complete entry of type x, because such records apply to the header that
  // follows them.
  void WriteHeader(const TarHeader& h) {
    std::string pax;
    char block[kBlock] = {};
    std::string prefix, name;
    if (h.name.size() <= 100) {
      name = h.name;
    } else if (!SplitUSTARPath(h.name, prefix, name)) {
      pax += PaxRecord("path", h.name);
      name = h.name.substr(0, 100);
    }
    if (h.linkname.size() > 100) pax += PaxRecord("linkpath", h.linkname);
    // Each call both fills the field and reports whether the value fitted. Twelve bytes hold
    // eleven octal digits, up to 8589934591; eight bytes hold seven, up to 2097151.
    if (!Octal(block + 124, 12, h.size)) pax += PaxRecord("size", std::to_string(h.size));
    if (!Octal(block + 108, 8, h.uid)) pax += PaxRecord("uid", std::to_string(h.uid));
    if (!Octal(block + 116, 8, h.gid)) pax += PaxRecord("gid", std::to_string(h.gid));
    if (!pax.empty()) {
      // This header fits ustar by itself, with a name cut to 100 bytes, no link and zero ids, so
      // the recursion goes only one level deep.
      TarHeader x;
      x.name = ("PaxHeaders.0/" + base::path::Base(h.name)).substr(0, 100);
      x.typeflag = 'x';
      x.mode = 0644;
      x.size = static_cast<int64_t>(pax.size());
      x.mtime = h.mtime;
      WriteHeader(x);
      WriteData(pax.data(), pax.size());
      FinishEntry();
    }
    std::memcpy(block, name.data(), name.size());
    Octal(block + 100, 8, h.mode);
    // A time before 1970 is stored as 0, and one too large for eleven octal digits as the largest
    // that fits; no pax record is made for it.
    Octal(block + 136, 12, std::clamp<int64_t>(h.mtime, 0, 077777777777));
    block[156] = h.typeflag;
    std::memcpy(block + 157, h.linkname.data(), std::min<size_t>(h.linkname.size(), 100));
    // The literal is split because "\000" would be read as one octal escape. This way the eight
    // bytes are "ustar", a NUL and the version digits "00".
    std::memcpy(block + 257,
                "ustar\0"
                "00",
                8);
    // At most 31 of the 32 bytes are used, so the zeroed block leaves a NUL at the end.
    std::memcpy(block + 265, h.uname.data(), std::min<size_t>(h.uname.size(), 31));
    std::memcpy(block + 297, h.gname.data(), std::min<size_t>(h.gname.size(), 31));
    Octal(block + 329, 8, 0);
    Octal(block + 337, 8, 0);
    std::memcpy(block + 345, prefix.data(), prefix.size());
    // The checksum is defined over the header with its own field read as eight spaces, so it must
    // be computed after all other fields are set. The result takes six digits and a NUL, and the
    // last space stays.
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    Octal(block + 148, 7, sum);
    out_.Write(block, kBlock);
    remaining_ = h.size;
    written_ = 0;
  }

  void WriteData(const char* data, size_t n) {
    // Refused before anything is written: content beyond the announced size would be read as the
    // next header.
    if (static_cast<int64_t>(n) > remaining_) throw base::Error("archive/tar: write too long");
    out_.Write(data, n);
    remaining_ -= static_cast<int64_t>(n);
    written_ += static_cast<int64_t>(n);
  }

  // Pads the entry's content to a whole block.
  void FinishEntry() {
    // Too little content would shift all later headers, so it is an error and not padded over. For
    // a complete entry of 700 bytes, 188 lie in the last block and 324 zeros follow.
    if (remaining_ != 0) {
      throw base::Error(base::Sprintf("archive/tar: missed writing %d bytes", remaining_));
    }
    static const char kZeros[kBlock] = {};
    if (const size_t pad = static_cast<size_t>(written_) % kBlock; pad != 0) {
      out_.Write(kZeros, kBlock - pad);
    }
    written_ = 0;
  }

  // The end-of-archive marker: two zero blocks.
  void Close() {
    static const char kZeros[2 * kBlock] = {};
    out_.Write(kZeros, sizeof(kZeros));
  }

 private:
  // Octal digits filling all but the last byte of the field, which stays NUL; false when the
  // value does not fit.
  static bool Octal(char* field, size_t len, int64_t value) {
    if (value < 0) return false;
    uint64_t v = static_cast<uint64_t>(value);
    // Works from the last digit to the first, so short values get leading zeros: 0644 in eight
    // bytes becomes "0000644" and a NUL. Bits left over mean the value was too large; the field is
    // then all zeros and the caller's pax record carries the real number.
    for (size_t i = len - 1; i-- > 0;) {
      field[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    field[len - 1] = '\0';
    if (v != 0) {
      std::memset(field, '0', len - 1);
      return false;
    }
    return true;
  }

  static std::string PaxRecord(std::string_view key, std::string_view value) {
    // "<len> key=value\n" where <len> counts the whole record, itself included.
    const size_t body = key.size() + value.size() + 3;
    // The length includes its own digits, so it is adjusted until it agrees with itself. A body of
    // 98 goes from 99 to 100, which has a third digit, and settles at 101.
    size_t len = body + 1;
    while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
    return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
  }

  // A long name as ustar's prefix and name fields, split at a slash.
  static bool SplitUSTARPath(const std::string& path, std::string& prefix, std::string& name) {
    // The prefix holds 155 bytes and the name 100, so the slash between them may stand at index
    // 155 at most. A trailing slash is left out of the search, as splitting there would leave an
    // empty name.
    size_t length = path.size();
    if (length > 156) {
      length = 156;
    } else if (path[length - 1] == '/') {
      --length;
    }
    // The last slash allowed gives the shortest name. A path of 180 bytes with slashes at 60 and
    // 150 gets a prefix of 150 and a name of 29. When no split fits, the caller falls back to a
    // pax record.
    const size_t i = path.rfind('/', length == 0 ? 0 : length - 1);
    if (i == std::string::npos || i == 0) return false;
    const size_t nlen = path.size() - i - 1;
    if (nlen == 0 || nlen > 100 || i > 155) return false;
    prefix = path.substr(0, i);
    name = path.substr(i + 1);
    return true;
  }

  GzipFile& out_;
  int64_t remaining_ = 0;
  int64_t written_ = 0;
};

// An id without an account, or a record too large for the buffer, gives an empty name and no
// error; the header still carries the numeric id.
std::string UserName(uid_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof(buf), &res) != 0 || res == nullptr) return "";
  return pw.pw_name;
}

std::string GroupName(gid_t gid) {
  struct group gr, *res = nullptr;
  char buf[1024];
  if (getgrgid_r(gid, &gr, buf, sizeof(buf), &res) != 0 || res == nullptr) return "";
  return gr.gr_name;
}

// Adds one path under `name`: a directory or link as its header, a regular file with its content.
void AddPath(TarWriter& tw, const std::string& path, const struct stat& st,
             const std::string& name) {
  TarHeader h;
  h.name = name;
  // Keeps the permission, setuid, setgid and sticky bits; the file type goes into the typeflag
  // instead.
  h.mode = st.st_mode & 07777;
  h.uid = st.st_uid;
  h.gid = st.st_gid;
  h.mtime = st.st_mtim.tv_sec;
  h.uname = UserName(st.st_uid);
  h.gname = GroupName(st.st_gid);
  if (S_ISDIR(st.st_mode)) {
    h.typeflag = '5';
  } else if (S_ISLNK(st.st_mode)) {
    // Kept as links, never followed: the walk must not leave the tree it archives.
    h.typeflag = '2';
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) throw file::PathError("readlink", path, errno);
    // readlink adds no terminator and returns the length, so the string is cut to that.
    target.resize(static_cast<size_t>(n));
    h.linkname = target;
  } else if (S_ISREG(st.st_mode)) {
    h.typeflag = '0';
    // The size seen by stat is what the header promises. The loop below reads no further, so a
    // file that grows meanwhile is stored only up to this size.
    h.size = st.st_size;
  } else {
    // Sockets, pipes and devices end the whole run instead of being skipped.
    throw base::Error(base::Sprintf("%s: unsupported file type", path));
  }
  tw.WriteHeader(h);
  if (h.typeflag == '0') {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw file::PathError("open", path, errno);
    std::array<char, 64 * 1024> buf;
    int64_t left = h.size;
    while (left > 0) {
      const ssize_t n = ::read(fd.get(), buf.data(), std::min<size_t>(buf.size(), left));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw file::PathError("read", path, errno);
      }
      if (n == 0) break;  // the file shrank: FinishEntry reports it
      tw.WriteData(buf.data(), static_cast<size_t>(n));
      left -= n;
    }
  }
  tw.FinishEntry();
}

// `dir` and everything below it in lexical order, named under `name`.
void AddTree(TarWriter& tw, const std::string& dir, const std::string& name) {
  // The entry for `dir` itself is left to the caller, so a directory comes before its content.
  // lstat reports a link to a directory as a link, so the recursion does not enter it.
  for (const std::string& child : file::ListDir(dir)) {
    const std::string path = base::path::Join(dir, child);
    const std::string entry = base::path::Join(name, child);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw file::PathError("lstat", path, errno);
    AddPath(tw, path, st, entry);
    if (S_ISDIR(st.st_mode)) AddTree(tw, path, entry);
  }
}

}  // namespace

std::string DetectFileType(const std::string& path) {
  const UniqueFd fd = file::OpenRegularFile(path);
  return DetectFdType(fd.get(), path);
}

std::vector<std::string> ListArchive(const std::string& path, int depth) {
  logger::Debugf("list archives from %s", path);
  ReadArchive a = OpenArchive(path);
  std::vector<std::string> names;
  struct archive_entry* entry = nullptr;
  while (NextEntry(a.get(), &entry)) {
    std::string name = EntryName(entry);
    if (depth != 0) {
      // Only the count uses the bare name; the result keeps the name as stored. With depth 1,
      // "./a/" counts one element and is kept, while "./a/b" counts two and is skipped. Depth 0
      // lists everything.
      const std::string_view bare = base::TrimSuffix(base::TrimPrefix(name, "./"), "/");
      if (static_cast<int64_t>(base::Split(bare, "/").size()) > depth) continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

std::map<std::string, uint64_t> MemberSizes(const std::string& path,
                                            const std::vector<std::string>& names) {
  std::map<std::string, uint64_t> out;
  ReadArchive a = OpenArchive(path);
  struct archive_entry* entry = nullptr;
  // Reading stops once all wanted names are found, which saves decompressing the rest. A name that
  // is absent, or given twice, makes the loop run to the end of the archive.
  while (out.size() < names.size() && NextEntry(a.get(), &entry)) {
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    const std::string name = EntryName(entry);
    const std::string_view bare = base::TrimPrefix(name, "./");
    for (const std::string& wanted : names) {
      // The leading "./" is ignored on both sides, but the result is keyed by the caller's
      // spelling. If a member occurs more than once, its first size counts.
      if (base::TrimPrefix(wanted, "./") != bare || out.contains(wanted)) continue;
      out[wanted] = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    }
  }
  return out;
}

void Untar(const std::string& tar_path, const std::string& target_dir,
           const std::vector<std::string>& filenames, const UntarLimits& limits) {
  logger::Debugf("untar: tarPath: %q,targetDir: %q, filenames: %s", tar_path, target_dir,
                 filenames);
  ReadArchive a = OpenArchive(tar_path);
  // Names still to be found. Each is erased at its first hit, so a later entry of the same name is
  // not extracted over it.
  std::vector<std::string> missing = filenames;
  uint64_t bytes = 0, entries = 0;
  const auto too_big = [&] {
    throw base::Error(
        base::Sprintf("untar: %s unpacks to more than %d bytes", tar_path, limits.bytes));
  };
  const auto count_entry = [&] {
    if (limits.entries != 0 && ++entries > limits.entries) {
      throw base::Error(
          base::Sprintf("untar: %s holds more than %d entries", tar_path, limits.entries));
    }
  };
  struct archive_entry* entry = nullptr;
  while (NextEntry(a.get(), &entry)) {
    const std::string name = EntryName(entry);
    // Checked before the type and the name filter, so one entry pointing outside stops the
    // extraction even if it would have been skipped.
    const std::string target = TargetPath(target_dir, name);
    // A hard link reads as a regular file without content.
    if (archive_entry_hardlink(entry) != nullptr) continue;
    const mode_t type = archive_entry_filetype(entry);
    // Directory entries are created even when `filenames` selects only some files; an existing
    // path is left as it is.
    if (type == AE_IFDIR) {
      count_entry();
      struct stat st;
      if (::stat(target.c_str(), &st) != 0) file::CreateDir(target);
      continue;
    }
    // Symbolic links and special files are passed over without an error.
    if (type != AE_IFREG) continue;
    if (!filenames.empty()) {
      if (missing.empty()) return;
      const std::string_view bare = base::TrimPrefix(name, "./");
      auto hit = std::find_if(missing.begin(), missing.end(), [&](const std::string& wanted) {
        return base::TrimPrefix(wanted, "./") == bare;
      });
      if (hit == missing.end()) continue;
      logger::Debugf("hit file: %s", name);
      missing.erase(hit);
    }
    count_entry();
    // The header's size refuses a large entry before any of it is written.
    const uint64_t room = limits.bytes == 0 ? UINT64_MAX : limits.bytes - bytes;
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared > 0 && static_cast<uint64_t>(declared) > room) too_big();
    // An archive may hold a file without an entry for its directory, so the parents are made here.
    file::MkdirAll(base::path::Dir(target), 0755);
    bytes += ExtractFile(a.get(), target, archive_entry_perm(entry) & 0777, room, too_big);
  }
  // Names that were not found raise no error, so a caller that needs them must look for the files
  // itself.
  if (!missing.empty()) logger::Debugf("not hit files: %v", missing);
}

void GzipTar(const std::string& target, const std::vector<std::string>& paths) {
  if (paths.empty()) throw base::Error("no file or dir to be package");
  // The target is created, or an old one emptied, before any input is examined, so a missing input
  // leaves an unfinished file behind.
  GzipFile gz(target);
  TarWriter tw(gz);
  for (const std::string& path : paths) {
    if (base::TrimSpace(path).empty()) continue;
    struct stat st;
    // Unlike the walk below a directory, this follows links: a path given directly is packed as
    // what it points to, under its own last name element.
    if (::stat(path.c_str(), &st) != 0) throw file::PathError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) {
      try {
        const std::string root = base::path::Base(path);
        AddPath(tw, path, st, root + "/");
        AddTree(tw, path, root);
      } catch (...) {
        base::Wrap(base::Sprintf("tar dir %s", path));
      }
    } else {
      try {
        AddPath(tw, path, st, base::path::Base(path));
      } catch (...) {
        base::Wrap(base::Sprintf("tar file %s", path));
      }
    }
  }
  // The end marker has to pass through the compressor before the gzip stream is finished. Neither
  // destructor does this, so an archive is complete only when both calls have returned.
  tw.Close();
  gz.Close();
}

}  // namespace zuvak::util
