#include "core/ctxio.h"

#include <istream>
#include <ostream>

#include "base/errors.h"

namespace zuvak::ctxio {

int64_t Copy(const base::Context& ctx, std::ostream& writer, std::istream& reader) {
  char buf[32 * 1024];
  int64_t total = 0;
  while (true) {
    ctx.ThrowIfDone();
    reader.read(buf, sizeof(buf));
    const std::streamsize n = reader.gcount();
    if (reader.bad()) throw base::Error("read failed");
    if (n == 0) return total;
    if (!writer.write(buf, n)) throw base::Error("write failed");
    total += n;
  }
}

}  // namespace zuvak::ctxio
