// Read access to the data files compiled into the program (the embeds/ tree and davido images).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zuvak::embed {

// Whether `path` (relative to the embedded root, "/"-separated) is an embedded file.
bool Exists(std::string_view path);

// Content of an embedded file; throws std::runtime_error naming the path when it is absent.
std::string_view Read(std::string_view path);

// Names (not paths) of the files and folders directly inside `dir` ("" or "." for the root),
// sorted; throws when no embedded file lies under `dir`.
std::vector<std::string> List(std::string_view dir);

// Every embedded file path, sorted.
std::vector<std::string> Paths();

// The embedded path of the davido image for a processor name ("amd64"/"x86_64", "arm64"/
// "aarch64", "ppc64", "ppc64le", any letter case). Throws "davido not support arch '%s'".
// A build carries only the images it made (cmake/ZuvakCross.cmake); opening another fails in Read.
std::string GetDAVIDOPath(std::string_view arch);

// Copies an embedded file into a new file "zuvak_embeds_<random>.tmp" in the temporary
// directory and returns its path; the caller removes it.
std::string DumpToTmpFile(std::string_view name);

}  // namespace zuvak::embed
