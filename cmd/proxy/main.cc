// Ostrane IA gateway: loads the configuration, builds every component once in
// a fixed order, serves HTTP and stops in order on SIGTERM or SIGINT.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "cmd/proxy/assembly.h"
#include "internal/config/config.h"

int main() {
  using namespace ostrane;

  // Termination signals are taken by sigwait below; block them before any
  // thread exists so that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer closing its socket mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);

  auto cfg = config::Load();
  if (!cfg.ok()) {
    std::fprintf(stderr, "failed to load config: %s\n", cfg.error().message().c_str());
    return 1;
  }
  return proxy_main::Run(*cfg, signals);
}
