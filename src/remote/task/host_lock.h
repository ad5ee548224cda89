// Serialises edits of one shared file on one host, also between separate runs of zuvak.
#pragma once

#include <string>

namespace zuvak::task {

// `cmd` under an flock that the host takes in the same command, on the directory of `file`:
// every run that edits the file takes the same lock, and the directory stays while edits replace
// the file (sed -i). The holder is whoever runs the command, root for the shared files.
std::string HostLockedCmd(const std::string& file, const std::string& cmd);

}  // namespace zuvak::task
