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

class ErrxSpec;

// Codes 4001 to 4051 are validation errors, 50000 to 50805 run-time errors, 0 free text.
class Errx : public base::Error {
 public:
  Errx(int64_t code, std::string msg, std::vector<base::FormatArg> args = {},
       std::string host = {});
  // The table entry without arguments: its format prints as it stands.
  Errx(const ErrxSpec& spec);  // NOLINT(google-explicit-constructor): stands where an Errx is due

  int64_t Code() const { return code_; }
  const std::string& Msg() const { return fmt_; }
  const std::vector<base::FormatArg>& Args() const { return args_; }
  const std::string& Host() const { return host_; }

  // "[ZUVAK-<code>] " when the code is above 0, "[HOST:<host>] " when there is a host, then the
  // message: Msg formatted with Args, or Msg unchanged when there are none.
  const std::string& Error() const { return msg_; }

  template <typename... Values>
  Errx WithArgs(const Values&... values) const {
    return WithArgList({base::FormatArg(values)...});
  }
  Errx WithArgList(std::vector<base::FormatArg> args) const;
  Errx WithHost(std::string host) const;

  // 0 for code 0, 127 for codes 4000 to 4999, 1 otherwise; 130 for the free texts of Interrupted,
  // so that Ctrl-C at a prompt never reports success.
  int ExitCode() const;

 private:
  int64_t code_;
  std::string fmt_;
  std::vector<base::FormatArg> args_;
  std::string host_;
};

// An entry of the fixed table: a code and its message format, constant data that costs a start
// nothing. Raised as an Errx: `throw Errx(ErrX)`, or ErrX.WithArgs(...). It cannot be copied, so
// that `throw ErrX` (which would throw the entry, not an Errx) does not compile.
class ErrxSpec {
 public:
  constexpr ErrxSpec(int64_t code, const char* format) : code_(code), format_(format) {}
  ErrxSpec(const ErrxSpec&) = delete;
  ErrxSpec& operator=(const ErrxSpec&) = delete;

  constexpr int64_t Code() const { return code_; }
  constexpr std::string_view Msg() const { return format_; }
  // The text of Errx(*this).
  std::string Error() const { return Errx(*this).Error(); }

  template <typename... Values>
  Errx WithArgs(const Values&... values) const {
    return WithArgList({base::FormatArg(values)...});
  }
  Errx WithArgList(std::vector<base::FormatArg> args) const;
  Errx WithHost(std::string host) const;

 private:
  int64_t code_;
  const char* format_;
};

// What the prompts answer to Ctrl-C, as ErrPlainMessage.WithArgs(kInterruptedText).
inline constexpr std::string_view kInterruptedText = "receive signal: ^C";
// The same for a run that SIGTERM ended.
inline constexpr std::string_view kTerminatedText = "receive signal: terminated";
// The error of a run that exit signal `sig` ended, status 130: kInterruptedText for SIGINT (as a
// Ctrl-C at a prompt), kTerminatedText for SIGTERM.
Errx Interrupted(int sig);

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
std::span<const ErrxSpec* const> Table();

// The table: constant, so usable by static initialisers too.
extern const ErrxSpec ErrPlainMessage;
extern const ErrxSpec ErrRootUserOrGroup;
extern const ErrxSpec ErrInvalidDBPort;
extern const ErrxSpec ErrInvalidHostIP;
extern const ErrxSpec ErrDataDirInAppDir;
extern const ErrxSpec ErrRelativeDir;
extern const ErrxSpec ErrInvalidDirChars;
extern const ErrxSpec ErrInvalidDBRole;
extern const ErrxSpec ErrInvalidURL;
extern const ErrxSpec ErrInvalidConfigValue;
extern const ErrxSpec ErrCheckOSRequirement;
extern const ErrxSpec ErrMissingParams;
extern const ErrxSpec ErrClusterExists;
extern const ErrxSpec ErrPortInUse;
extern const ErrxSpec ErrMixedDistros;
extern const ErrxSpec ErrUnknownCPUArch;
extern const ErrxSpec ErrX86PackageOnly;
extern const ErrxSpec ErrInvalidName;
extern const ErrxSpec ErrEmptyClusterName;
extern const ErrxSpec ErrReservedClusterName;
extern const ErrxSpec ErrNoDBServer;
extern const ErrxSpec ErrInvalidCheckItem;
extern const ErrxSpec ErrPackageRequiredWithoutDistroCheck;
extern const ErrxSpec ErrConfigRequired;
extern const ErrxSpec ErrUpstreamIsSelf;
extern const ErrxSpec ErrUpstreamNotFound;
extern const ErrxSpec ErrNoPrimary;
extern const ErrxSpec ErrCascadeUpstreamIsPrimary;
extern const ErrxSpec ErrMultiplePrimaries;
extern const ErrxSpec ErrEmptyCascadeUpstream;
extern const ErrxSpec ErrClusterNotExist;
extern const ErrxSpec ErrPasswordLength;
extern const ErrxSpec ErrPasswordMismatch;
extern const ErrxSpec ErrTooManyDBServers;
extern const ErrxSpec ErrXlogDirInDataDir;
extern const ErrxSpec ErrMissingSSHOption;
extern const ErrxSpec ErrPlainPasswordInConfig;
extern const ErrxSpec ErrPluginsUnsupported;
extern const ErrxSpec ErrAbortedByUser;
extern const ErrxSpec ErrTooFewCMServers;
extern const ErrxSpec ErrDuplicateBaseDir;
extern const ErrxSpec ErrDCFWithTwoCMServers;
extern const ErrxSpec ErrUserInUse;
extern const ErrxSpec ErrGatewayIPRequired;
extern const ErrxSpec ErrDatanodeNotRunning;
extern const ErrxSpec ErrMaxRetries;
extern const ErrxSpec ErrEmptyServerHost;
extern const ErrxSpec ErrEmptyPath;
extern const ErrxSpec ErrRelativePath;
extern const ErrxSpec ErrNoSudoExecutor;
extern const ErrxSpec ErrPartialHAIP;
extern const ErrxSpec ErrInvalidSSHPort;
extern const ErrxSpec ErrExecute;
extern const ErrxSpec ErrScriptFailed;
extern const ErrxSpec ErrMarshalConfig;
extern const ErrxSpec ErrUnmarshalConfig;
extern const ErrxSpec ErrSaveConfig;
extern const ErrxSpec ErrDataDirInUse;
extern const ErrxSpec ErrHostNotInCluster;
extern const ErrxSpec ErrNilConfig;
extern const ErrxSpec ErrDBServerIDNotFound;
extern const ErrxSpec ErrNoExecutor;
extern const ErrxSpec ErrHostDirExists;
extern const ErrxSpec ErrCreateDir;
extern const ErrxSpec ErrCreateFile;
extern const ErrxSpec ErrReadConfig;
extern const ErrxSpec ErrFileNotExist;
extern const ErrxSpec ErrIllegalPathChars;
extern const ErrxSpec ErrDirNotEmpty;
extern const ErrxSpec ErrCreateTempDir;
extern const ErrxSpec ErrClusterNotFound;
extern const ErrxSpec ErrDirNotExist;
extern const ErrxSpec ErrFileExists;
extern const ErrxSpec ErrUserExists;
extern const ErrxSpec ErrUserNotExist;
extern const ErrxSpec ErrUserGroupMismatch;
extern const ErrxSpec ErrPathNotOwned;
extern const ErrxSpec ErrNoSudoPrivilege;
extern const ErrxSpec ErrHTTPRequest;
extern const ErrxSpec ErrHTTPBody;
extern const ErrxSpec ErrBondingInfo;
extern const ErrxSpec ErrDetectNIC;
extern const ErrxSpec ErrCPUInstructionSet;
extern const ErrxSpec ErrCommandNotFound;
extern const ErrxSpec ErrBadSysctlConfig;
extern const ErrxSpec ErrBadLogindConf;
extern const ErrxSpec ErrNotInstalled;

}  // namespace zuvak::errx
