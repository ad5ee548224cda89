// Options of one command (ExecOpt) and of one file transfer (TransferOpt), built afresh with
// their defaults on every call and changed by option functions in the order given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace zuvak::file {
class MappedFile;
}

namespace zuvak::executor {

struct ExecOpt {
  bool RequireSudo = false;       // run under sudo, unless the login user is root
  std::vector<std::string> ENVs;  // NAME=value, exported before the command
  // 0: no deadline; negative: the process-wide command time-out.
  base::Duration ExecuteTimeout;
  bool CombineStderrAndErr = true;  // fold standard error into the returned error
  bool LastLineOutput = false;      // only the last line of standard output
  std::string SourceFile;           // sourced before the command
  std::string RunUser;              // run as this OS user when it differs from the login user
  std::function<void(const std::string&)> CaptureOutput;  // gets the final standard output
  bool DontLogCmd = false;                                // log the command text as "***"
  // Sent on standard input before it is closed; never logged (it carries secrets).
  std::string Stdin;
};

struct TransferOpt {
  bool ShowProgress = false;
  bool DeleteIfExists = false;  // remove the remote file before an upload
  // Octal permission bits an upload leaves on the file, in place of the readable-by-all 644: a
  // caller that sets the mode anyway saves a command.
  std::string Mode;
  // The local file as the caller already read it (one read for uploads to many hosts): the SSH
  // executor sends this instead of reading the file again; the local executor copies the file.
  std::shared_ptr<const file::MappedFile> Content;
};

using ExecOptFunc = std::function<void(ExecOpt&)>;
using TransferOptFunc = std::function<void(TransferOpt&)>;
using ExecOpts = std::vector<ExecOptFunc>;
using TransferOpts = std::vector<TransferOptFunc>;

// The defaults (time-out: the process-wide command time-out), then `opts` in order.
ExecOpt NewExecOpt(const ExecOpts& opts = {});
TransferOpt NewTransferOpt(const TransferOpts& opts = {});

ExecOptFunc WithSudo(bool sudo);
ExecOptFunc WithEnvs(std::vector<std::string> envs);  // appended
ExecOptFunc WithTimeout(base::Duration timeout);
ExecOptFunc WithCombineStderrAndErr(bool combine);
ExecOptFunc WithSourceFile(std::string path);
ExecOptFunc WithRunUser(std::string user);
ExecOptFunc WithCaptureOutput(std::function<void(const std::string&)> capture);
ExecOptFunc WithDontLogCmd(bool dont_log);
ExecOptFunc WithStdin(std::string text);
TransferOptFunc WithShowProgress(bool show);
TransferOptFunc WithDeleteIfExists(bool remove);
TransferOptFunc WithMode(std::string mode);
TransferOptFunc WithContent(std::shared_ptr<const file::MappedFile> content);

// The permission bits of `mode`, an octal number no higher than `max`; none for anything else,
// the empty string included.
std::optional<uint32_t> ParseOctalMode(std::string_view mode, uint32_t max);

}  // namespace zuvak::executor
