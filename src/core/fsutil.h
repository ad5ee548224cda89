// Digest and tree helpers beside the file utilities: SHA-256 of a file and copying a directory
// tree.
#pragma once

#include <string>
#include <vector>

namespace zuvak::util {

// Lower-case hexadecimal SHA-256 of the file's content. Throws file::PathError.
std::string CalcFileSha256(const std::string& path);
// Copies the tree at src into dst, leaving out the top-level entries named in `skip`. A missing
// dst is made 0700 (its subdirectories get their source's mode).
void CopyDir(const std::string& src, const std::string& dst, const std::vector<std::string>& skip);

}  // namespace zuvak::util
