#pragma once
// Service assembly: builds every component in the start-up order, serves,
// and runs the shutdown sequence after the first termination signal.

#include <signal.h>

#include "internal/config/config.h"

namespace ostrane::proxy_main {

// Returns the process exit status (0 after a clean shutdown). Fatal start-up
// failures end the process from inside.
int Run(const config::Config& cfg, const sigset_t& signals);

}  // namespace ostrane::proxy_main
