/*
 * Opens, sizes and maps a file on construction and unmaps it on destruction; an empty file leaves
 * a null pointer and size 0, with nothing to unmap.
 */
#include "core/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/fd.h"
#include "core/file.h"

namespace zuvak::file {

MappedFile::MappedFile(const std::string& path) : path_(path) {
  UniqueFd fd = OpenRegularFile(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw PathError("stat", path, errno);
  size_ = static_cast<size_t>(st.st_size);
  if (size_ == 0) return;  // nothing to map (mmap refuses a length of 0)
  void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) throw PathError("mmap", path, errno);
  // The mapping stays valid after the descriptor is closed, so fd need not be kept.
  data_ = static_cast<const char*>(p);
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace zuvak::file
