// Random default names for clusters, and the process-wide seeded generator they draw from.
// The generator serves names and other non-secret choices only; secrets use the OS CSPRNG.
#pragma once

#include <cstdint>
#include <string>

namespace zuvak::randname {

// One word of the fixed list of 130, chosen uniformly.
std::string GetRandomName();

// Uniform in [0, n) from the process-wide generator, seeded at start with the time in whole
// seconds (two runs in the same second draw the same sequence). n must be positive.
int64_t Intn(int64_t n);

// Re-seeds the process-wide generator. Tests only.
void SeedForTest(uint64_t seed);

}  // namespace zuvak::randname
