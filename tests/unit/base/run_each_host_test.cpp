// RunEachHost: every host runs, and the failures read one "[host]: error" line each, in the order
// of the hosts, with their causes still reachable.
#include "base/run_each_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/errors.h"

namespace zuvak::base {
namespace {

struct Host {
  std::string addr;
  int exit = 0;  // the status its step fails with, 0 for none
};

std::exception_ptr RunOn(const std::vector<Host>& hosts, std::atomic<int>* ran) {
  try {
    RunEachHost(
        Context(), hosts, [](const Host& h) { return h.addr; },
        [&](const Context&, const Host& h) {
          ++*ran;
          if (h.exit != 0) throw ExitError(h.exit);
        });
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(RunEachHost, FailuresComeOneLinePerHostWithTheirCauses) {
  struct Case {
    std::vector<Host> hosts;
    std::string want;  // "" for no failure
    bool combined;
  } cases[] = {
      {{{"10.0.0.1"}, {"10.0.0.2"}}, "", false},
      {{{"10.0.0.1"}, {"10.0.0.2", 3}}, "[10.0.0.2]: exit status 3", false},
      {{{"10.0.0.1", 2}, {"10.0.0.2"}, {"10.0.0.3", 3}},
       "[10.0.0.1]: exit status 2\n[10.0.0.3]: exit status 3",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::atomic<int> ran = 0;
    const auto err = RunOn(c.hosts, &ran);
    EXPECT_EQ(ran.load(), static_cast<int>(c.hosts.size()));
    if (c.want.empty()) {
      EXPECT_EQ(err, nullptr);
      continue;
    }
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrorText(err), c.want);
    EXPECT_EQ(dynamic_cast<const MultiError*>(Get(err)) != nullptr, c.combined);
    // The exit status of the first failed host is still found (exit codes come from the chain).
    const auto* exit = FindInChain<ExitError>(err);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->Status(), c.hosts[0].exit != 0 ? c.hosts[0].exit : 3);
  }
}

}  // namespace
}  // namespace zuvak::base
