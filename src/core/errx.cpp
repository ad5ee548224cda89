/*
 * Builds errors that carry a numeric code, a format text with its arguments and an optional host,
 * and maps exceptions to exit statuses and to text for people. A constexpr spec holds code and
 * format; the With methods turn it into an Errx whose message is rendered once, in the
 * constructor. WrapfArgs and Interrupted build on two of these specs, ExitCodeOf searches an
 * exception chain for a status, and HumanizeError swaps known or overlong messages for plain ones.
 */
#include "core/errx.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "base/strings.h"
#include "base/time.h"
#include "core/consts.h"
#include "core/fd.h"
#include "core/i18n.h"

namespace zuvak::errx {
namespace {

using i18n::N_;

std::string Render(int64_t code, const std::string& fmt, std::span<const base::FormatArg> args,
                   const std::string& host) {
  // Without arguments the text is used as it stands, so a "%" in it is not taken for a
  // placeholder; in the same way, a format that was given no arguments shows its "%s".
  std::string msg = args.empty() ? fmt : base::SprintfArgs(fmt, args);
  // The common case, kept off the formatter: every coded error is built this way at start-up.
  if (code > 0 && host.empty()) return "[ZUVAK-" + std::to_string(code) + "] " + msg;
  std::string host_prefix = host.empty() ? "" : base::Sprintf("[HOST:%s] ", host);
  // Code 4003 with argument "x" and host "n1" gives "[ZUVAK-4003] [HOST:n1] invalid host ip x".
  if (code > 0) return base::Sprintf("[ZUVAK-%d] %s%s", code, host_prefix, msg);
  // Code 0 has no tag at all, which lets ErrPlainMessage pass a text through unchanged when no
  // host is set.
  return host_prefix + msg;
}

// Writes the whole text for the operator to read; best effort.
void WriteDump(const std::string& name, std::string_view text) {
  // The name is relative when HumanizeError calls this, so the file lands in the working
  // directory, created with access for the owner alone.
  UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd) WriteAll(fd.get(), text);
}

}  // namespace

// The base class is built before the members, so Render still sees msg, args and host before they
// are moved away. The raw format and arguments are kept because the finished message cannot be
// filled in again: the With methods make a new Errx from them.
Errx::Errx(int64_t code, std::string msg, std::vector<base::FormatArg> args, std::string host)
    : base::Error(Render(code, msg, args, host)),
      code_(code),
      fmt_(std::move(msg)),
      args_(std::move(args)),
      host_(std::move(host)) {}

Errx::Errx(const ErrxSpec& spec) : Errx(spec.Code(), std::string(spec.Msg())) {}

Errx ErrxSpec::WithArgList(std::vector<base::FormatArg> args) const {
  return Errx(code_, format_, std::move(args));
}

// Leaves the arguments empty; they can follow through Errx::WithArgList, which keeps the host.
// Either order ends in the same message.
Errx ErrxSpec::WithHost(std::string host) const {
  return Errx(code_, format_, {}, std::move(host));
}

// Replaces the whole argument list instead of adding to it, and leaves this object as it was.
Errx Errx::WithArgList(std::vector<base::FormatArg> args) const {
  return Errx(code_, fmt_, std::move(args), host_);
}

Errx Errx::WithHost(std::string host) const { return Errx(code_, fmt_, args_, std::move(host)); }

// Turns the code into a process status. Code 4013 divided by 1000 is 4, so it exits with 127;
// 50205 gives 50 and exits with 1. Plain messages, with code 0, exit with 0 unless they carry one
// of the two signal texts.
int Errx::ExitCode() const {
  if (code_ == 0) {
    if (args_.empty()) return 0;
    // The format is filled in again without the host, so that the comparison sees the bare text
    // Interrupted put in. 130 is the shell's 128 + 2 for SIGINT, used here for SIGTERM too.
    const std::string text = base::SprintfArgs(fmt_, args_);
    return text == kInterruptedText || text == kTerminatedText ? 130 : 0;
  }
  if (code_ / 1000 == 4) return 127;
  return 1;
}

// Takes each signal other than SIGTERM for an interrupt. ExitCode recognises the result by these
// exact texts, so both sides must keep using the same constants.
Errx Interrupted(int sig) {
  return ErrPlainMessage.WithArgs(std::string(sig == SIGTERM ? kTerminatedText : kInterruptedText));
}

// No exception means success. An ExitError anywhere in the chain wins over an Errx, since its
// explicit status is searched first; an exception with neither gives 1.
int ExitCodeOf(const std::exception_ptr& err) {
  if (!err) return 0;
  if (const auto* exit = base::FindInChain<base::ExitError>(err)) return exit->Status();
  if (const auto* e = base::FindInChain<Errx>(err)) return e->ExitCode();
  return 1;
}

std::exception_ptr WrapfArgs(const std::exception_ptr& cause, std::string_view format,
                             std::span<const base::FormatArg> values) {
  // Returning null for a null cause lets a caller wrap a result without testing it first.
  if (!cause) return nullptr;
  std::string msg = values.empty() ? std::string(format) : base::SprintfArgs(format, values);
  // The message goes in as the argument of "execute error: %s", so a percent sign left in it is
  // not formatted a second time. The message "start db" gives "[ZUVAK-50000] execute error: start
  // db" as the outer text.
  return base::WrapPtr(ErrExecute.WithArgs(msg).Error(), cause);
}

// Tests the whole error text for known phrases, and the first match decides. A replacement is a
// fresh base::Error without code or chain, so ExitCodeOf gives 1 for it; a caller that wants the
// original status must take it from the original exception. An error with no match comes back as
// the same pointer.
std::exception_ptr HumanizeError(const std::exception_ptr& err) {
  if (!err) return nullptr;
  std::string text = base::ErrorText(err);
  auto plain = [](std::string s) { return std::make_exception_ptr(base::Error(std::move(s))); };
  // The original text is dropped here, whereas the setenv and EVP_KDF_ctrl cases keep it in front
  // of the advice.
  if (text.find("context deadline exceeded") != std::string::npos) {
    return plain(
        base::Sprintf("Execute timeout.\nYou can adjust the timeout value by setting \"%s\"",
                      consts::kEnvCmdExecuteTimeout));
  }
  if (text.find("ssh: setenv failed") != std::string::npos) {
    return plain(base::Sprintf(
        "%s\n\nThis error occurs often due to the 'LANG' environment variable which zuvak set is "
        "not accepted by sshd.\nIt can be fixed as follows:\n    1. Login to target host with sudo "
        "user\n    2. Run command: sudo echo \"AcceptEnv LANG\" >> /etc/ssh/sshd_config\n    3. "
        "Restart sshd service: sudo systemctl restart sshd",
        text));
  }
  if (text.find("could not create semaphores") != std::string::npos) {
    return plain(
        "could not create semaphores during init db.\nIt can be fixed to modify this system "
        "parameter:\n\t1. Login to target host with sudo user\n    2. Run command: sudo echo "
        "\"kernel.sem = 250 6400000 1000 25600\" >> /etc/sysctl.conf");
  }
  if (text.find("undefined symbol: EVP_KDF_ctrl") != std::string::npos) {
    return plain(base::Sprintf("%s\nMaybe you should use [openEuler] package to deploy", text));
  }
  // Tested last, so a known problem gets its advice even when its text is long. Ten line breaks
  // make eleven pieces and are enough to move the text into a file.
  if (base::Split(text, "\n").size() > 10) {
    std::string name = base::Sprintf("zuvak_error.%s", base::Time::Now().Format(base::kFileStamp));
    WriteDump(name, text);
    return plain(
        base::Sprintf("error message is too long\nOpen file %s to checkout error detail", name));
  }
  return err;
}

// Texts are marked, not translated: coded errors print in English whatever the language.
constexpr ErrxSpec ErrPlainMessage{0, N_("%s")};
// The number also picks the exit status: ExitCode gives 127 for these 4xxx codes and 1 for the
// 5xxxx ones further down. The specs are constant-initialised, so code that runs during static
// initialisation can use them already.
constexpr ErrxSpec ErrRootUserOrGroup{4001, N_("user or group cannot be root [%s:%s]")};
constexpr ErrxSpec ErrInvalidDBPort{4002, N_("invalid db port '%d', should between 1024~65534")};
constexpr ErrxSpec ErrInvalidHostIP{4003, N_("invalid host ip %s")};
// Takes the data directory first, then the application directory.
constexpr ErrxSpec ErrDataDirInAppDir{
    4004, N_("data directory [%s] cannot be sub dir of app directory [%s]")};
constexpr ErrxSpec ErrRelativeDir{4005, N_("dir is a relative path: '%s'")};
constexpr ErrxSpec ErrInvalidDirChars{4006, N_("dir name contains invalid characters: %s")};
constexpr ErrxSpec ErrInvalidDBRole{4007, N_("invalid database role: '%s'")};
constexpr ErrxSpec ErrInvalidURL{4008, N_("invalid url: %s")};
constexpr ErrxSpec ErrInvalidConfigValue{4009, N_("invalid config: key=%s, value=%s")};
constexpr ErrxSpec ErrCheckOSRequirement{4010, N_("system does not satisfy checkos requirement")};
constexpr ErrxSpec ErrMissingParams{4011, N_("missing required param(s)")};
constexpr ErrxSpec ErrClusterExists{4012, N_("cluster name '%s' already exist")};
constexpr ErrxSpec ErrPortInUse{4013, N_("port %d (%s) already in use")};
constexpr ErrxSpec ErrMixedDistros{4014, N_("distro info not similarity in one cluster")};
constexpr ErrxSpec ErrUnknownCPUArch{4015, N_("unknown cpu arch: %s")};
constexpr ErrxSpec ErrX86PackageOnly{4016, N_("only support x86_64 architecture package on %s")};
constexpr ErrxSpec ErrInvalidName{4017, N_("invalid name '%s', name should only contain alphabets, "
                                           "numbers, hyphen (-), underscore (_), and dot (.)")};
constexpr ErrxSpec ErrEmptyClusterName{4018, N_("cluster name can not be empty")};
constexpr ErrxSpec ErrReservedClusterName{4019, N_("cluster name '%s' is a reserved word")};
constexpr ErrxSpec ErrNoDBServer{4020, N_("no db server found in config")};
constexpr ErrxSpec ErrInvalidCheckItem{4021, N_("invalid check item: %s")};
constexpr ErrxSpec ErrPackageRequiredWithoutDistroCheck{
    4022, N_("you need specify install package path when skip check distro")};
constexpr ErrxSpec ErrConfigRequired{4023, N_("config yaml is required")};
constexpr ErrxSpec ErrUpstreamIsSelf{4024, N_("upstream host cannot be self host: %s")};
constexpr ErrxSpec ErrUpstreamNotFound{4025, N_("upstream host %s not found in cluster")};
constexpr ErrxSpec ErrNoPrimary{4026, N_("not found primary db server in config")};
constexpr ErrxSpec ErrCascadeUpstreamIsPrimary{
    4027, N_("cascade_standby upstream host cannot be primary host: %s")};
constexpr ErrxSpec ErrMultiplePrimaries{4028, N_("found more than one primary server: %s")};
constexpr ErrxSpec ErrEmptyCascadeUpstream{4029, N_("cascade db's upstream host cannot empty")};
constexpr ErrxSpec ErrClusterNotExist{4030, N_("cluster %s doesn't exist")};
constexpr ErrxSpec ErrPasswordLength{4031, N_("the password must contains 8 to 16 characters: %s")};
constexpr ErrxSpec ErrPasswordMismatch{4032, N_("two passwords entered are different")};
constexpr ErrxSpec ErrTooManyDBServers{4033, N_("the number of db servers should be less than 9")};
constexpr ErrxSpec ErrXlogDirInDataDir{
    4034, N_("xlog directory cannot be sub directory of data directory")};
// One placeholder serves all the servers, so the caller joins their names into one text first.
constexpr ErrxSpec ErrMissingSSHOption{
    4035,
    N_("ssh_option must be configured for remote servers, these servers are not configured: %s")};
constexpr ErrxSpec ErrPlainPasswordInConfig{
    4036, N_("password field [%s] must be encrypted with zuvak, raw password in config is not "
             "allowed\nPlease type \"zuvak encrypt -h\" for more help")};
constexpr ErrxSpec ErrPluginsUnsupported{4037,
                                         N_("VyxDB does not support plugins before version 2.1.0")};
// As a 4xxx code, an abort by the user exits with 127, unlike an interrupt by signal, which gives
// 130.
constexpr ErrxSpec ErrAbortedByUser{4038, N_("abort operation by user")};
constexpr ErrxSpec ErrTooFewCMServers{4039, N_("cm_servers requires at least 2 hosts")};
constexpr ErrxSpec ErrDuplicateBaseDir{4040, N_("base_dir can not use same dir %q on host %q")};
constexpr ErrxSpec ErrDCFWithTwoCMServers{4041, N_("not support enable_dcf=on for 2 cm_servers")};
constexpr ErrxSpec ErrUserInUse{4042, N_("user %q on host %s already used in cluster %q")};
constexpr ErrxSpec ErrGatewayIPRequired{
    4043, N_("'third_party_gateway_ip' is required in "
             "global.cm_option.cm_server_conf, remove '-y' flag and retry")};
constexpr ErrxSpec ErrDatanodeNotRunning{4044, N_("datanode %s:%d is not running")};
constexpr ErrxSpec ErrMaxRetries{4045, N_("maximum retries was exceeded")};
constexpr ErrxSpec ErrEmptyServerHost{4046, N_("server host cannot be empty")};
constexpr ErrxSpec ErrEmptyPath{4047, N_("path of %s cannot be empty")};
constexpr ErrxSpec ErrRelativePath{4048, N_("path of %s must set with absolute path")};
constexpr ErrxSpec ErrNoSudoExecutor{4049, N_("no sudo executor provided")};
constexpr ErrxSpec ErrPartialHAIP{
    4050, N_("if set haip for one server, you should set haip for all servers")};
constexpr ErrxSpec ErrInvalidSSHPort{4051, N_("invalid ssh port '%d', should between 1~65535")};
// WrapfArgs puts this one around a cause, so there its single argument is a message that is
// already formatted.
constexpr ErrxSpec ErrExecute{50000, N_("execute error: %s")};
constexpr ErrxSpec ErrScriptFailed{50002, N_("bash script executed failure")};
constexpr ErrxSpec ErrMarshalConfig{50101, N_("failed to marshal config, because %s")};
// The file name comes first and the cause second, as in the create and read errors below.
constexpr ErrxSpec ErrUnmarshalConfig{50102,
                                      N_("failed to unmarshal config file '%s', because: %s")};
constexpr ErrxSpec ErrSaveConfig{50103, N_("failed to save config, because %s")};
constexpr ErrxSpec ErrDataDirInUse{50105, N_("exist a running db use data dir %s")};
constexpr ErrxSpec ErrHostNotInCluster{50106, N_("not found host %s in cluster")};
constexpr ErrxSpec ErrNilConfig{50107, N_("nil config")};
constexpr ErrxSpec ErrDBServerIDNotFound{50108, N_("not found db server id %d in cluster")};
constexpr ErrxSpec ErrNoExecutor{50109, N_("both user exec and sudo exec are nil")};
constexpr ErrxSpec ErrHostDirExists{50201, N_("host[%s] dir %s already exists")};
constexpr ErrxSpec ErrCreateDir{50202, N_("failed to create dir '%s', because %s")};
constexpr ErrxSpec ErrCreateFile{50203, N_("failed to create file '%s', because %s")};
constexpr ErrxSpec ErrReadConfig{50204, N_("failed to read config file '%s', because %s")};
constexpr ErrxSpec ErrFileNotExist{50205, N_("file '%s' not exist")};
constexpr ErrxSpec ErrIllegalPathChars{50206, N_("there are illegal characters in the path: %s")};
constexpr ErrxSpec ErrDirNotEmpty{50207, N_("dir '%s' not empty")};
constexpr ErrxSpec ErrCreateTempDir{50208, N_("failed to create temprory dir, because %s")};
constexpr ErrxSpec ErrClusterNotFound{50209, N_("not found cluster '%s'")};
constexpr ErrxSpec ErrDirNotExist{50210, N_("dir %s not exists")};
constexpr ErrxSpec ErrFileExists{50211, N_("file '%s' already exists")};
constexpr ErrxSpec ErrUserExists{50301, N_("user %s already exist")};
constexpr ErrxSpec ErrUserNotExist{50302, N_("user %s not exist")};
// Expected group first, actual group second; swapped arguments would still format and mislead the
// reader.
constexpr ErrxSpec ErrUserGroupMismatch{50303, N_("user group not match, expect %s, actual %s")};
constexpr ErrxSpec ErrPathNotOwned{50304, N_("the file/dir path '%s' not belongs to %s")};
constexpr ErrxSpec ErrNoSudoPrivilege{50305, N_("the user '%s' dose not have sudo privilege")};
constexpr ErrxSpec ErrHTTPRequest{50601, N_("failed to request url '%s', because %s")};
constexpr ErrxSpec ErrHTTPBody{50602, N_("failed to read http body, because %s")};
constexpr ErrxSpec ErrBondingInfo{50603,
                                  N_("failed to obtain network card bonding information, %s")};
constexpr ErrxSpec ErrDetectNIC{50604, N_("failed to detect network card for %s")};
constexpr ErrxSpec ErrCPUInstructionSet{50801, N_("not found cpu instruction set: %s")};
constexpr ErrxSpec ErrCommandNotFound{50802, N_("command not found: %s")};
constexpr ErrxSpec ErrBadSysctlConfig{50803, N_("bad sysctl config '%s', because %s")};
constexpr ErrxSpec ErrBadLogindConf{50804, N_("invalid param value in logind.conf: %s")};
constexpr ErrxSpec ErrNotInstalled{50805, N_("not found '%s', please install it first")};

// Lists the specs in the order of their definitions, by rising code. Nothing fills the list by
// itself, so a new spec has to be added here as well to be found through it.
std::span<const ErrxSpec* const> Table() {
  // Static storage keeps the returned span valid after the call; an automatic array would be gone
  // by then.
  static constexpr const ErrxSpec* kTable[] = {
      &ErrPlainMessage,
      &ErrRootUserOrGroup,
      &ErrInvalidDBPort,
      &ErrInvalidHostIP,
      &ErrDataDirInAppDir,
      &ErrRelativeDir,
      &ErrInvalidDirChars,
      &ErrInvalidDBRole,
      &ErrInvalidURL,
      &ErrInvalidConfigValue,
      &ErrCheckOSRequirement,
      &ErrMissingParams,
      &ErrClusterExists,
      &ErrPortInUse,
      &ErrMixedDistros,
      &ErrUnknownCPUArch,
      &ErrX86PackageOnly,
      &ErrInvalidName,
      &ErrEmptyClusterName,
      &ErrReservedClusterName,
      &ErrNoDBServer,
      &ErrInvalidCheckItem,
      &ErrPackageRequiredWithoutDistroCheck,
      &ErrConfigRequired,
      &ErrUpstreamIsSelf,
      &ErrUpstreamNotFound,
      &ErrNoPrimary,
      &ErrCascadeUpstreamIsPrimary,
      &ErrMultiplePrimaries,
      &ErrEmptyCascadeUpstream,
      &ErrClusterNotExist,
      &ErrPasswordLength,
      &ErrPasswordMismatch,
      &ErrTooManyDBServers,
      &ErrXlogDirInDataDir,
      &ErrMissingSSHOption,
      &ErrPlainPasswordInConfig,
      &ErrPluginsUnsupported,
      &ErrAbortedByUser,
      &ErrTooFewCMServers,
      &ErrDuplicateBaseDir,
      &ErrDCFWithTwoCMServers,
      &ErrUserInUse,
      &ErrGatewayIPRequired,
      &ErrDatanodeNotRunning,
      &ErrMaxRetries,
      &ErrEmptyServerHost,
      &ErrEmptyPath,
      &ErrRelativePath,
      &ErrNoSudoExecutor,
      &ErrPartialHAIP,
      &ErrInvalidSSHPort,
      &ErrExecute,
      &ErrScriptFailed,
      &ErrMarshalConfig,
      &ErrUnmarshalConfig,
      &ErrSaveConfig,
      &ErrDataDirInUse,
      &ErrHostNotInCluster,
      &ErrNilConfig,
      &ErrDBServerIDNotFound,
      &ErrNoExecutor,
      &ErrHostDirExists,
      &ErrCreateDir,
      &ErrCreateFile,
      &ErrReadConfig,
      &ErrFileNotExist,
      &ErrIllegalPathChars,
      &ErrDirNotEmpty,
      &ErrCreateTempDir,
      &ErrClusterNotFound,
      &ErrDirNotExist,
      &ErrFileExists,
      &ErrUserExists,
      &ErrUserNotExist,
      &ErrUserGroupMismatch,
      &ErrPathNotOwned,
      &ErrNoSudoPrivilege,
      &ErrHTTPRequest,
      &ErrHTTPBody,
      &ErrBondingInfo,
      &ErrDetectNIC,
      &ErrCPUInstructionSet,
      &ErrCommandNotFound,
      &ErrBadSysctlConfig,
      &ErrBadLogindConf,
      &ErrNotInstalled,
  };
  return kTable;
}

}  // namespace zuvak::errx
