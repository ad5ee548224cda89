/*
 * Draws uniform numbers from one process-wide generator and uses them to pick a word from a fixed
 * list. Drawing and re-seeding both hold g_mu, because each changes the engine's state and the
 * engine does no locking of its own.
 */
#include "core/randname.h"

#include <array>
#include <ctime>
#include <mutex>
#include <random>
#include <stdexcept>

namespace zuvak::randname {
namespace {

// Keep the size equal to the number of words: a larger one leaves null pointers at the end, from
// which GetRandomName cannot build a string. Changing the list also changes which names a given
// seed yields.
constexpr std::array<const char*, 130> kWords = {
    "acorn",    "alder",    "amber",     "anchor",     "arbor",   "aspen",    "aurora",
    "autumn",   "badger",   "basalt",    "beacon",     "birch",   "bison",    "bluebell",
    "boulder",  "bramble",  "breeze",    "brook",      "canyon",  "cedar",    "chestnut",
    "cinder",   "clover",   "cobalt",    "comet",      "copper",  "coral",    "cottonwood",
    "crane",    "crescent", "cypress",   "dahlia",     "delta",   "dune",     "eagle",
    "ember",    "falcon",   "fern",      "firefly",    "fjord",   "flint",    "forest",
    "fox",      "galaxy",   "garnet",    "geyser",     "glacier", "granite",  "harbor",
    "hawk",     "hazel",    "heather",   "heron",      "horizon", "iris",     "island",
    "ivy",      "jade",     "jasper",    "juniper",    "kestrel", "lagoon",   "lake",
    "larch",    "lark",     "lava",      "lilac",      "linden",  "lotus",    "lynx",
    "magnolia", "maple",    "marble",    "meadow",     "mesa",    "meteor",   "mist",
    "moss",     "nebula",   "nectar",    "oak",        "oasis",   "ocean",    "onyx",
    "orchid",   "osprey",   "otter",     "pebble",     "pine",    "plateau",  "pollen",
    "poplar",   "prairie",  "quartz",    "rain",       "raven",   "reef",     "ridge",
    "river",    "robin",    "sage",      "sapphire",   "sequoia", "shore",    "sierra",
    "sparrow",  "spruce",   "stone",     "summit",     "swift",   "sycamore", "thistle",
    "thunder",  "tide",     "timber",    "topaz",      "tulip",   "tundra",   "valley",
    "violet",   "walnut",   "willow",    "wren",       "yarrow",  "zenith",   "zephyr",
    "lichen",   "snowdrop", "waterfall", "wildflower",
};

std::mutex g_mu;

// Created and seeded on the first call. Callers must hold g_mu for as long as they use the
// reference.
std::mt19937_64& Generator() {
  static std::mt19937_64 gen(static_cast<uint64_t>(std::time(nullptr)));
  return gen;
}

}  // namespace

int64_t Intn(int64_t n) {
  if (n <= 0) throw std::invalid_argument("invalid argument to Intn");
  std::lock_guard lock(g_mu);
  // The distribution includes both bounds, hence n - 1: Intn(130) gives 0 to 129, the valid
  // indexes of kWords. The check above keeps the upper bound from falling below 0.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(Generator());
}

std::string GetRandomName() { return kWords[static_cast<size_t>(Intn(kWords.size()))]; }

void SeedForTest(uint64_t seed) {
  std::lock_guard lock(g_mu);
  Generator().seed(seed);
}

}  // namespace zuvak::randname
