// Fetches one package into the cache of the metadata home the way a command does: the exit
// signals blocked before any thread starts and taken by the listener, which runs the triggers and
// cancels the command. The package cache's tests interrupt it for real.
//   pkg-fetch URL      prints the cached path; exits 1 with the error on standard error
#include <iostream>

#include "base/context.h"
#include "base/wait_group.h"
#include "core/signals.h"
#include "deploy/pkg_cache.h"
#include "topology/metadata.h"

using namespace zuvak;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pkg-fetch URL\n";
    return 2;
  }
  signal::BlockExitSignals();
  base::WaitGroup wg;
  wg.Add(1);
  auto [done, close_done] = base::WithCancel(base::Context::Background());
  signal::StartNotify(wg, done);
  int rc = 0;
  {
    auto [ctx, cancel] = signal::Context();
    try {
      metadata::InitMetadata();
      std::cout << install::DownloadPkg(ctx, argv[1], true) << std::endl;
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      rc = 1;
    }
    cancel();
  }
  close_done();
  wg.Wait();
  return rc;
}
