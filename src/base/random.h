// Random numbers from the kernel, for names that must not be guessed or collide (scratch files,
// lock attempts). No state is kept: a generator in each thread's storage would be set up, page by
// page, for every thread and every start.
#pragma once

#include <cstdint>

namespace zuvak::base {

// 64 bits from getrandom(2); waits only until the kernel's pool is first seeded.
uint64_t RandomUint64();

}  // namespace zuvak::base
