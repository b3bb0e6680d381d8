#pragma once
// TLS for the mock upstream: a throwaway CA with a server certificate, and
// a relay that terminates TLS (or not) in front of a plain port and keeps
// the raw bytes clients send.

#include <cstdint>
#include <memory>
#include <string>

namespace ostrane::provider::testing {

// Generated once per process; files live in a temporary directory that is
// removed at exit.
struct TestPKI {
  std::string ca_file;          // PEM of the CA
  std::string server_cert_pem;  // for 127.0.0.1 and localhost, signed by the CA
  std::string server_key_pem;

  static const TestPKI& Get();
};

// Accepts connections on 127.0.0.1 (port 0), TLS with the TestPKI server
// certificate when `tls`, and relays each one to 127.0.0.1:`backend_port`
// over a plain connection of its own, keeping a copy of the bytes clients
// send. Runs on its own thread until destroyed.
class RelayFront {
 public:
  RelayFront(uint16_t backend_port, bool tls);
  ~RelayFront();
  RelayFront(const RelayFront&) = delete;
  RelayFront& operator=(const RelayFront&) = delete;

  uint16_t port() const;
  // Everything clients have sent so far, decrypted.
  std::string captured() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrane::provider::testing
