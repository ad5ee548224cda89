/*
 * Runs a small shell script on the executor's host and reads the answer from the sentence it
 * prints. Only sockets in the LISTEN state count, so a UDP socket on the port does not make it
 * busy.
 */
#include "remote/executor/port_probe.h"

#include <string_view>

#include "base/errors.h"
#include "base/format.h"
#include "base/strings.h"
#include "remote/executor/executor.h"

namespace zuvak::executor {

bool IsPortFree(const base::Context& ctx, Executor& exec, int port) {
  // A listener is matched by the port of its local address as a whole, so that one on 8080 does
  // not make port 80 busy.
  static constexpr std::string_view kScript = R"(isPortAvailable() {
  if command -v netstat >/dev/null 2>&1; then
    if netstat -an | awk -v p="$1" '$NF == "LISTEN" && $4 ~ (":" p "$") { f = 1 } END { exit !f }'; then
      echo "Port $1 is already in use (netstat)."
    else
      echo "Port $1 is available (netstat)."
    fi
  elif command -v ss >/dev/null 2>&1; then
    if ss -ltn | awk -v p="$1" '$1 == "LISTEN" && $4 ~ (":" p "$") { f = 1 } END { exit !f }'; then
      echo "Port $1 is already in use (ss)."
    else
      echo "Port $1 is available (ss)."
    fi
  elif command -v lsof >/dev/null 2>&1; then
    if lsof -i :"$1" | grep -q LISTEN; then
      echo "Port $1 is already in use (lsof)."
    else
      echo "Port $1 is available (lsof)."
    fi
  else
    echo "Unknown"
  fi
}
isPortAvailable %d
)";
  // kScript is a format string whose only verb is the %d of the last line, so a literal percent
  // sign added to the script must be doubled.
  const auto out = exec.ExecAsScript(ctx, base::Sprintf(kScript, port), {WithDontLogCmd(true)});
  if (out.Stdout == "Unknown") {
    throw base::Error("cannot check port availability: netstat, ss, and lsof are not installed");
  }
  // Both busy and free answers mention the port, but only the free one contains "available"; the
  // busy one says "already in use".
  return base::Contains(out.Stdout, "available");
}

}  // namespace zuvak::executor
