// A local file mapped into memory read-only, so that many readers (uploads to many hosts) share one
// read of it: the pages come from the page cache once, and no reader holds a copy of the whole.
#pragma once

#include <string>
#include <string_view>

namespace zuvak::file {

class MappedFile {
 public:
  // Maps the regular file at `path` as it is now; anything else is refused as
  // OpenRegularFile refuses it. Throws PathError ("open", "stat", "mmap").
  explicit MappedFile(const std::string& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // The content; valid while this lives. A file cut shorter by someone else while it is mapped
  // ends the process (SIGBUS) when the lost part is read.
  std::string_view Data() const { return {data_, size_}; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zuvak::file
