// Digest and tree helpers beside the file utilities: SHA-256 of a file and copying a directory
// tree.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zuvak::base {
class Context;
}

namespace zuvak::util {

// Lower-case hexadecimal SHA-256 of the file's content. Throws file::PathError.
std::string CalcFileSha256(const std::string& path);
// Copies the tree at src into dst, leaving out the top-level entries named in `skip`. A missing
// dst is made 0700 (its subdirectories get their source's mode). Only directories and regular
// files (links followed) of at most `limit` bytes are copied: anything else is refused with the
// error of file::ReadRegularFile before its content is waited for. `ctx` is checked before each
// entry.
void CopyDir(const base::Context& ctx, const std::string& src, const std::string& dst,
             const std::vector<std::string>& skip, size_t limit);

}  // namespace zuvak::util
