// Reference PII detection service (pii.v1 over gRPC) for French data:
// pattern rules with validators and gazetteers, pseudonyms from an HMAC of
// tenant and value. Configured from the environment:
//
//   OSTRANE_PIISVC_LISTEN_ADDR        host:port (default 127.0.0.1:50051)
//   OSTRANE_PIISVC_PSEUDONYM_KEY      HMAC key; unset: a random key per process
//   OSTRANE_PIISVC_LOG_LEVEL          debug | info | warn | error (default info)
//   OSTRANE_PIISVC_LOG_FORMAT         json | console (default json)
//   OSTRANE_PIISVC_SHUTDOWN_TIMEOUT_SECONDS   grace period on SIGTERM (default 5)
//   OSTRANE_PIISVC_THREADS            I/O threads, each answering its connections'
//                                     calls inline (default: cores, at most 4)
//
// It keeps nothing of a request once answered, whatever zero_retention says,
// and never logs texts, values or the key.
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "cmd/pii-service/analyze.h"
#include "cmd/pii-service/server.h"
#include "platform/log/log.h"

namespace {

namespace log = ostrane::platform::log;
using namespace ostrane::piiservice;

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// A positive integer from the environment, or `fallback` when unset or not one.
int envInt(const char* name, int fallback) {
  const std::string v = env(name, "");
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && p == v.data() + v.size() && n > 0 ? n : fallback;
}

}  // namespace

int main() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  log::Logger logger(log::ParseLevel(env("OSTRANE_PIISVC_LOG_LEVEL", "info")),
                     env("OSTRANE_PIISVC_LOG_FORMAT", "json") == "console" ? log::Format::kConsole
                                                                           : log::Format::kJSON);
  const std::string addr = env("OSTRANE_PIISVC_LISTEN_ADDR", "127.0.0.1:50051");
  const int grace = envInt("OSTRANE_PIISVC_SHUTDOWN_TIMEOUT_SECONDS", 5);

  std::string key = env("OSTRANE_PIISVC_PSEUDONYM_KEY", "");
  if (key.empty()) {
    key.resize(32);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) !=
        1) {
      logger.Fatal("random pseudonym key could not be drawn");
    }
    logger.Warn(
        "OSTRANE_PIISVC_PSEUDONYM_KEY not set — random key for this process, pseudonyms change "
        "at restart");
  }

  const int threads =
      envInt("OSTRANE_PIISVC_THREADS",
             static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency()))));

  const Pseudonymizer pseudonymizer(std::move(key));
  ostrane::platform::grpc::ServerOptions options;
  options.threads = threads;
  ostrane::platform::grpc::Server server(options);
  Register(server, pseudonymizer, logger);
  auto port = server.Listen(addr);
  if (!port.ok()) {
    logger.Fatal("PII service could not listen",
                 {log::String("addr", addr), log::String("error", port.error().message())});
  }
  server.Start();
  logger.Info("PII service started",
              {log::String("addr", addr), log::Int("port", *port), log::Int("threads", threads)});

  int sig = 0;
  sigwait(&signals, &sig);
  logger.Info("shutdown signal received, draining calls...");
  server.Shutdown(std::chrono::seconds(grace));
  logger.Info("PII service stopped");
  logger.Sync();
  return 0;
}
