// Tar archives on the local machine (plain, gzip or bzip2, told apart by their leading bytes):
// listing, confined extraction, writing a gzip-compressed tar, and file kinds by magic numbers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zuvak::util {

// "gz", "bz2", the usual extension of another known kind ("xz", "zip", "tar", ...), or "text".
// Throws file::PathError when the file cannot be read; anything but a regular file is refused as
// file::OpenRegularFile refuses it, without waiting.
std::string DetectFileType(const std::string& path);

// Entry names in archive order, as stored. A depth other than 0 keeps only the names that, without
// one leading "./" and one trailing "/", have at most that many "/"-separated parts.
std::vector<std::string> ListArchive(const std::string& path, int depth = 0);

// The sizes of the named regular files, keyed by the name as asked (a leading "./" is ignored on
// both sides); a name not in the archive is left out. Reading stops once all were found.
std::map<std::string, uint64_t> MemberSizes(const std::string& path,
                                            const std::vector<std::string>& names);

// Extracts regular files and directories into `target_dir`; links, devices and pipes are skipped.
// An entry that would land outside the target fails the whole call. With `filenames`, only those
// regular files are written (a leading "./" is ignored on both sides) and reading stops once all
// were found; directories are created all the same.
//
// `limits` bound what is written, checked on each entry's header before its content is read.
struct UntarLimits {
  uint64_t bytes = 0;    // the regular files' sizes together; 0: no bound
  uint64_t entries = 0;  // files and directories written; 0: no bound
};
void Untar(const std::string& tar_path, const std::string& target_dir,
           const std::vector<std::string>& filenames = {}, const UntarLimits& limits = {});

// Writes a gzip-compressed tar of `paths` to `target` (created 0600: metadata archives hold
// scrambled passwords): a file as its base name, a directory as its base name followed by its
// tree. Blank paths are skipped; an empty list fails.
void GzipTar(const std::string& target, const std::vector<std::string>& paths);

}  // namespace zuvak::util
