/*
 * Starts local programs with posix_spawn, feeds them input through a pipe and turns the way they
 * end into a return or an exception. RunChild serves input, both outputs and cancellation from a
 * single poll loop, then waits for the exit while still watching the context. RunAttached only
 * feeds input and leaves standard output to the terminal. Both resolve the program with LookPath
 * before creating pipes and write through WriteInput, so a reader that quits early shows up as an
 * error code instead of a signal.
 */
#include "remote/executor/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "core/ctxio.h"

extern char** environ;

namespace zuvak::executor {

namespace {

// Owns one descriptor; -1 means closed, so Reset can be repeated. Don't copy an Fd: both copies
// would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() { Reset(); }
  void Reset() {
    if (fd >= 0) close(std::exchange(fd, -1));
  }
};

// Fixed words for the common signals keep the error text the same in every locale; strsignal's
// wording can vary.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    default:
      return strsignal(sig);
  }
}

}  // namespace

std::string LookPath(const std::string& name) {
  // A name with a slash is not searched for on PATH, just as in a shell.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  for (const auto& dir : base::Split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    // An empty PATH entry stands for the current directory: with "/bin::/opt", "./name" is tried
    // second.
    const std::string full = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    // The regular-file test matters because access with X_OK also succeeds for a directory that
    // can be searched.
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) {
      return full;
    }
  }
  return "";
}

// A child that stops reading its input must not end this process: SIGPIPE is held back on this
// thread for the write and a pending one is taken.
static ssize_t WriteInput(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = write(fd, data, n);
  // The calls below may change errno, and the callers use it to tell a retry from a reader that is
  // gone.
  const int saved = errno;
  if (w < 0 && saved == EPIPE) {
    const timespec zero{};
    // The zero timeout takes the pending SIGPIPE without waiting. Left pending, it would be
    // delivered as soon as the old mask is restored.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

ChildResult RunChild(const base::Context& ctx, const std::vector<std::string>& argv,
                     ChildResult* partial, const std::string& input) {
  // at() throws std::out_of_range for an empty argv. The resolved path is only used for starting;
  // the child still sees argv[0] as given.
  const std::string prog = LookPath(argv.at(0));
  if (prog.empty()) {
    throw base::Error(base::Sprintf("exec: %q: executable file not found in $PATH", argv[0]));
  }
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children started meanwhile, which would hold the
  // pipe open and delay end of file. The copies made by dup2 for the child don't carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw base::Error(std::string("pipe: ") + strerror(errno));
  Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw base::Error(std::string("pipe: ") + strerror(errno));
  Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};
  Fd in_r, in_w;
  if (!input.empty()) {
    int in_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw base::Error(std::string("pipe: ") + strerror(errno));
    in_r.fd = in_pipe[0];
    in_w.fd = in_pipe[1];
    // Non-blocking, so a child that is slow to read can't stall the loop while its own output
    // pipes fill up; both sides would then wait for each other. The child's read end stays
    // blocking.
    fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these are put back to their default action
  // explicitly.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);  // the program blocks exit signals; children must not
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Group 0 makes the child the leader of a new group whose ID is its pid; that is what lets
  // kill(-pid) below reach its descendants too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw base::Error(base::Sprintf("fork/exec %s: %s", prog, strerror(rc)));
  // The parent has to drop its copies of the child's ends: with a write end still open here, the
  // reads below would never see end of file.
  out_w.Reset();
  err_w.Reset();
  in_r.Reset();
  size_t sent = 0;

  // Cancellation kills the whole group and stops reading at once: a process that left the group
  // (a daemon started on an inherited pipe) may hold the pipes for its whole life.
  const ctxio::CancelFd wake(ctx);
  ChildResult res;
  bool killed = false;
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    // poll skips entries with a negative descriptor, so closed pipes, and the input slot when
    // there is no input, need no special handling.
    pollfd fds[4] = {{out_r.fd, POLLIN, 0},
                     {err_r.fd, POLLIN, 0},
                     {wake.fd(), POLLIN, 0},
                     {in_w.fd, POLLOUT, 0}};
    if (poll(fds, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[3].revents != 0) {
      const ssize_t w = WriteInput(in_w.fd, input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      // A write may take only part of the input, so sent records where to resume. Closing the pipe
      // tells the child that the input is complete. An error such as EPIPE drops the rest quietly,
      // and the child's exit status decides the outcome.
      if (sent == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) in_w.Reset();
    }
    if (fds[2].revents != 0) {
      kill(-pid, SIGKILL);
      killed = true;
      out_r.Reset();
      err_r.Reset();
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up is reported in revents as well, so it leads to a read that returns 0 and closes
      // the pipe.
      if (fds[i].revents == 0) continue;
      Fd& f = i == 0 ? out_r : err_r;
      const ssize_t n = read(f.fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? res.Stdout : res.Stderr).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        f.Reset();
      }
    }
  }
  // A child that closed its outputs may still run: the context keeps its say until it ends.
  int status = 0;
  // The poll on the wake descriptor doubles as the sleep between checks: 1, 2, 4 and so on up to
  // 64 ms, then 100 ms each time. Cancellation cuts it short.
  for (int wait_ms = 1; !killed;) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) break;
    pollfd fd{wake.fd(), POLLIN, 0};
    if (poll(&fd, 1, wait_ms) > 0) {
      kill(-pid, SIGKILL);
      killed = true;
    }
    wait_ms = std::min(wait_ms * 2, 100);
  }
  if (killed) {
    // The child has been sent SIGKILL, so a blocking wait is enough; it reaps the process so that
    // no zombie is left.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Copied before the throws below, so the caller has the output collected so far after a failure
  // or a cancellation.
  if (partial != nullptr) *partial = res;
  if (killed) std::rethrow_exception(ctx.Err());
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) throw base::ExitError(WEXITSTATUS(status));
    return res;
  }
  if (WIFSIGNALED(status)) throw base::ExitError(-1, "signal: " + SignalName(WTERMSIG(status)));
  throw base::ExitError(-1);
}

void RunAttached(const std::string& name, const std::string& input) {
  const std::string prog = LookPath(name);
  if (prog.empty()) {
    throw base::Error(base::Sprintf("exec: %q: executable file not found in $PATH", name));
  }
  int in_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw base::Error(std::string("pipe: ") + strerror(errno));
  Fd in_r{in_pipe[0]}, in_w{in_pipe[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The same process group, so that the terminal keeps it in the foreground.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char* args[] = {const_cast<char*>(name.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw base::Error(base::Sprintf("fork/exec %s: %s", prog, strerror(rc)));
  // With the parent's read end closed, a pager that quits makes the write fail with EPIPE;
  // otherwise the write could block forever on a full pipe.
  in_r.Reset();
  for (size_t sent = 0; sent < input.size();) {
    // This pipe is blocking, so the loop advances at the pace at which the pager reads.
    const ssize_t w = WriteInput(in_w.fd, input.data() + sent, input.size() - sent);
    if (w > 0) {
      sent += static_cast<size_t>(w);
    } else if (errno != EINTR) {
      break;  // the pager quit before reading everything
    }
  }
  // Signals end of input; it must come before the wait, since a pager may read until end of file
  // before it exits.
  in_w.Reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) throw base::ExitError(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) throw base::ExitError(-1, "signal: " + SignalName(WTERMSIG(status)));
}

}  // namespace zuvak::executor
