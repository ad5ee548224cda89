// Coded errors: the one error type for everything that reaches the user, with its code, message
// format, arguments and host; the fixed table of them; the exit-code rule; Wrapf and the humaniser
// that turns well-known low-level failures into hints.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/format.h"

namespace zuvak::errx {

// Codes 4001 to 4051 are validation errors, 50000 to 50805 run-time errors, 0 free text.
class Errx : public base::Error {
 public:
  Errx(int64_t code, std::string msg, std::vector<base::FormatArg> args = {},
       std::string host = {});

  int64_t Code() const { return code_; }
  const std::string& Msg() const { return fmt_; }
  const std::vector<base::FormatArg>& Args() const { return args_; }
  const std::string& Host() const { return host_; }

  // "[ZUVAK-<code>] " when the code is above 0, "[HOST:<host>] " when there is a host, then the
  // message: Msg formatted with Args, or Msg unchanged when there are none.
  const std::string& Error() const { return msg_; }

  // Copies; the table entries never change.
  template <typename... Values>
  Errx WithArgs(const Values&... values) const {
    return WithArgList({base::FormatArg(values)...});
  }
  Errx WithArgList(std::vector<base::FormatArg> args) const;
  Errx WithHost(std::string host) const;

  // 0 for code 0, 127 for codes 4000 to 4999, 1 otherwise; 130 for the free text
  // kInterruptedText, so that Ctrl-C at a prompt never reports success.
  int ExitCode() const;

 private:
  int64_t code_;
  std::string fmt_;
  std::vector<base::FormatArg> args_;
  std::string host_;
};

// What the prompts answer to Ctrl-C, as ErrPlainMessage.WithArgs(kInterruptedText).
inline constexpr std::string_view kInterruptedText = "receive signal: ^C";

// The exit status for the outcome of a command: 0 without error; else, along the chain of wrapped
// errors, the status of a failed child process (-1 when unknown), or ExitCode of an Errx, or 1.
int ExitCodeOf(const std::exception_ptr& err);

// Wraps `cause` under ErrExecute ("execute error: %s") filled with the message (`format` with
// `values`, or `format` itself without values); the cause stays reachable, so the exit status is
// the cause's. A null cause gives null.
std::exception_ptr WrapfArgs(const std::exception_ptr& cause, std::string_view format,
                             std::span<const base::FormatArg> values);
template <typename... Values>
std::exception_ptr Wrapf(const std::exception_ptr& cause, std::string_view format,
                         const Values&... values) {
  const base::FormatArg list[sizeof...(Values) + 1] = {base::FormatArg(values)...};
  return WrapfArgs(cause, format, std::span<const base::FormatArg>(list, sizeof...(Values)));
}

// Turns a few well-known failures into hints (time-outs, sshd refusing LANG, semaphores, a wrong
// package); an error text of 10 or more line breaks goes into the file "zuvak_error.<time>" in the
// working directory (created 0600: it may hold command output) and is replaced by a pointer to it.
// Others come back unchanged; null gives null.
std::exception_ptr HumanizeError(const std::exception_ptr& err);

// Every entry of the table, in code order.
const std::vector<const Errx*>& Table();

// The table. Built during static initialisation: not for use by other static initialisers.
extern const Errx ErrPlainMessage;
extern const Errx ErrRootUserOrGroup;
extern const Errx ErrInvalidDBPort;
extern const Errx ErrInvalidHostIP;
extern const Errx ErrDataDirInAppDir;
extern const Errx ErrRelativeDir;
extern const Errx ErrInvalidDirChars;
extern const Errx ErrInvalidDBRole;
extern const Errx ErrInvalidURL;
extern const Errx ErrInvalidConfigValue;
extern const Errx ErrCheckOSRequirement;
extern const Errx ErrMissingParams;
extern const Errx ErrClusterExists;
extern const Errx ErrPortInUse;
extern const Errx ErrMixedDistros;
extern const Errx ErrUnknownCPUArch;
extern const Errx ErrX86PackageOnly;
extern const Errx ErrInvalidName;
extern const Errx ErrEmptyClusterName;
extern const Errx ErrReservedClusterName;
extern const Errx ErrNoDBServer;
extern const Errx ErrInvalidCheckItem;
extern const Errx ErrPackageRequiredWithoutDistroCheck;
extern const Errx ErrConfigRequired;
extern const Errx ErrUpstreamIsSelf;
extern const Errx ErrUpstreamNotFound;
extern const Errx ErrNoPrimary;
extern const Errx ErrCascadeUpstreamIsPrimary;
extern const Errx ErrMultiplePrimaries;
extern const Errx ErrEmptyCascadeUpstream;
extern const Errx ErrClusterNotExist;
extern const Errx ErrPasswordLength;
extern const Errx ErrPasswordMismatch;
extern const Errx ErrTooManyDBServers;
extern const Errx ErrXlogDirInDataDir;
extern const Errx ErrMissingSSHOption;
extern const Errx ErrPlainPasswordInConfig;
extern const Errx ErrPluginsUnsupported;
extern const Errx ErrAbortedByUser;
extern const Errx ErrTooFewCMServers;
extern const Errx ErrDuplicateBaseDir;
extern const Errx ErrDCFWithTwoCMServers;
extern const Errx ErrUserInUse;
extern const Errx ErrGatewayIPRequired;
extern const Errx ErrDatanodeNotRunning;
extern const Errx ErrMaxRetries;
extern const Errx ErrEmptyServerHost;
extern const Errx ErrEmptyPath;
extern const Errx ErrRelativePath;
extern const Errx ErrNoSudoExecutor;
extern const Errx ErrPartialHAIP;
extern const Errx ErrInvalidSSHPort;
extern const Errx ErrExecute;
extern const Errx ErrScriptFailed;
extern const Errx ErrMarshalConfig;
extern const Errx ErrUnmarshalConfig;
extern const Errx ErrSaveConfig;
extern const Errx ErrDataDirInUse;
extern const Errx ErrHostNotInCluster;
extern const Errx ErrNilConfig;
extern const Errx ErrDBServerIDNotFound;
extern const Errx ErrNoExecutor;
extern const Errx ErrHostDirExists;
extern const Errx ErrCreateDir;
extern const Errx ErrCreateFile;
extern const Errx ErrReadConfig;
extern const Errx ErrFileNotExist;
extern const Errx ErrIllegalPathChars;
extern const Errx ErrDirNotEmpty;
extern const Errx ErrCreateTempDir;
extern const Errx ErrClusterNotFound;
extern const Errx ErrDirNotExist;
extern const Errx ErrFileExists;
extern const Errx ErrUserExists;
extern const Errx ErrUserNotExist;
extern const Errx ErrUserGroupMismatch;
extern const Errx ErrPathNotOwned;
extern const Errx ErrNoSudoPrivilege;
extern const Errx ErrHTTPRequest;
extern const Errx ErrHTTPBody;
extern const Errx ErrBondingInfo;
extern const Errx ErrDetectNIC;
extern const Errx ErrCPUInstructionSet;
extern const Errx ErrCommandNotFound;
extern const Errx ErrBadSysctlConfig;
extern const Errx ErrBadLogindConf;
extern const Errx ErrNotInstalled;

}  // namespace zuvak::errx
