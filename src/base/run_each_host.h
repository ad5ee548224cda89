// A step run on every host at once whose failures read one line per host: "[host]: error".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"

namespace zuvak::base {

// RunEachIndex with every failure kept (Failures::kAll), each wrapped as "[host_of(i)]: error".
// A single failure comes back alone; several as one MultiError whose text is their lines, in the
// order of the items. The causes stay reachable along the chain.
void RunEachHostIndex(const Context& ctx, size_t n,
                      const std::function<std::string(size_t)>& host_of,
                      const std::function<void(const Context&, size_t)>& fn);

// RunEachHostIndex over the items: host_of(item), fn(ctx, item).
template <class T, class HostOf, class Fn>
void RunEachHost(const Context& ctx, const std::vector<T>& items, HostOf&& host_of, Fn&& fn) {
  RunEachHostIndex(
      ctx, items.size(), [&](size_t i) { return std::string(host_of(items[i])); },
      [&](const Context& c, size_t i) { fn(c, items[i]); });
}

}  // namespace zuvak::base
