// Copying a stream that stops as soon as the context ends.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "base/context.h"

namespace zuvak::ctxio {

// Copies `reader` to `writer`; before every read it checks, without waiting, whether `ctx` has
// ended and then throws its error. Returns the bytes copied.
int64_t Copy(const base::Context& ctx, std::ostream& writer, std::istream& reader);

}  // namespace zuvak::ctxio
