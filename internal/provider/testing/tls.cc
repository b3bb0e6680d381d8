/*
 * Builds a CA and a server certificate signed by it once per process, writing only the CA
 * certificate to disk. The relay runs an io_context on one background thread: an accept loop
 * spawns a session per connection, which does the TLS handshake if needed, connects to the backend
 * and then starts two pumps, one for each direction. A shared Pair holds both sockets for as long
 * as a coroutine uses it. Captured bytes are also read from callers' threads, so a mutex guards
 * them.
 */
#include "internal/provider/testing/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace ostrane::provider::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

template <class T = void>
using Task = asio::awaitable<T>;

namespace {

// Completion of the relay's tasks: they report failures as values, so
// anything thrown is a bug worth seeing.
void LogFailure(std::exception_ptr e) {
  // Asio also calls this on normal completion, with a null pointer.
  if (!e) {
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "tls front: %s\n", ex.what());
  }
}

void Check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test PKI: ") + what);
  }
}

// Both certificates go into the context because values such as "hash" and "keyid:always" are
// computed from them. X509_add_ext stores a copy, so `ext` is still freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by `issuer_key` (self-signed
// when `issuer` is null).
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  // Starting an hour in the past lets a peer with a slightly slow clock accept it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : x;
  // A self-signed certificate copies its own subject here, so the name must already be set.
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  // Hashes the public key set above. The CA needs this identifier before a certificate it signs
  // can refer to it by key id.
  AddExt(x, signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, signer, NID_authority_key_identifier, "keyid:always");
    AddExt(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(x, signer, NID_ext_key_usage, "serverAuth");
    AddExt(x, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // The signature covers the fields and extensions, so it must come after all of them.
  Check(X509_sign(x, issuer_key, EVP_sha256()) > 0, "sign");
  return x;
}

// Writes the certificate when `cert` is set, otherwise the private key, unencrypted.
std::string Pem(X509* cert, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (cert != nullptr) {
    PEM_write_bio_X509(bio, cert);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

struct PKIFiles : TestPKI {
  std::string dir;

  PKIFiles() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    Check(ca_key != nullptr && server_key != nullptr, "key generation");
    X509* ca = MakeCert(ca_key, "Ostrane Test CA", nullptr, ca_key, 1);
    X509* server = MakeCert(server_key, "localhost", ca, ca_key, 2);
    server_cert_pem = Pem(server, nullptr);
    server_key_pem = Pem(nullptr, server_key);
    std::string ca_pem = Pem(ca, nullptr);
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);

    char tmpl[] = "/tmp/ostrane-provider-pki-XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "temporary directory");
    dir = tmpl;
    ca_file = dir + "/ca.pem";
    // The temporary stream closes at the end of this statement, so the contents are flushed before
    // `ca_file` is handed out.
    std::ofstream(ca_file) << ca_pem;
  }

  // The file goes first, as rmdir removes only an empty directory.
  ~PKIFiles() {
    ::unlink(ca_file.c_str());
    ::rmdir(dir.c_str());
  }
};

// Makes an await yield its error code as the first tuple element instead of throwing.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// One relayed connection: the client's side (TLS or plain) and ours to the
// backend. Client bytes are appended to `capture` when set.
struct Pair {
  // Fills exactly one of `tls` and `client`; Close and Session rely on that.
  Pair(tcp::socket s, ssl::context* tls_ctx, asio::io_context& io) : plain(io) {
    if (tls_ctx != nullptr) {
      tls.emplace(std::move(s), *tls_ctx);
    } else {
      client.emplace(std::move(s));
    }
  }
  // Each pump calls this when it ends, so a second call finds the sockets already closed; errors
  // are ignored.
  void Close() {
    boost::system::error_code ec;
    (tls ? tls->next_layer() : *client).close(ec);
    plain.close(ec);
  }
  std::optional<ssl::stream<tcp::socket>> tls;
  std::optional<tcp::socket> client;
  tcp::socket plain;
  std::function<void(std::string_view)> capture;
};

// `from` and `to` are references into the Pair, so `p` is taken by value to keep them alive.
template <class From, class To>
Task<void> Pump(std::shared_ptr<Pair> p, From& from, To& to, bool capture) {
  char buf[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTok);
    if (ec) {
      break;
    }
    // Captured before forwarding, so bytes the backend has received are already visible in
    // captured().
    if (capture && p->capture) {
      p->capture(std::string_view(buf, n));
    }
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), kTok);
    if (wec) {
      break;
    }
  }
  // Closing both sockets fails the other pump's pending operation, so the two directions end
  // together.
  p->Close();
}

}  // namespace

const TestPKI& TestPKI::Get() {
  static const PKIFiles* pki = new PKIFiles();
  // A static's destructor runs at exit, which is what removes the temporary directory.
  static struct Cleanup {
    ~Cleanup() { delete pki; }
  } cleanup;
  return *pki;
}

struct RelayFront::Impl {
  asio::io_context io{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{io};
  uint16_t backend_port = 0;
  uint16_t port = 0;
  std::thread thread;
  std::mutex mu;
  std::string captured;

  Task<void> Session(tcp::socket socket) {
    auto p = std::make_shared<Pair>(std::move(socket), tls ? &*tls : nullptr, io);
    p->capture = [this](std::string_view bytes) {
      std::lock_guard<std::mutex> lock(mu);
      captured.append(bytes);
    };
    if (p->tls) {
      auto [hec] = co_await p->tls->async_handshake(ssl::stream_base::server, kTok);
      if (hec) {
        p->Close();
        co_return;
      }
    }
    // The backend is contacted only after a successful handshake, so a rejected client never
    // reaches it.
    auto [cec] = co_await p->plain.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend_port), kTok);
    if (cec) {
      p->Close();
      co_return;
    }
    if (p->tls) {
      asio::co_spawn(io, Pump(p, *p->tls, p->plain, true), LogFailure);
      asio::co_spawn(io, Pump(p, p->plain, *p->tls, false), LogFailure);
    } else {
      asio::co_spawn(io, Pump(p, *p->client, p->plain, true), LogFailure);
      asio::co_spawn(io, Pump(p, p->plain, *p->client, false), LogFailure);
    }
  }

  Task<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTok);
      if (ec) {
        co_return;
      }
      asio::co_spawn(io, Session(std::move(socket)), LogFailure);
    }
  }
};

RelayFront::RelayFront(uint16_t backend_port, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->backend_port = backend_port;
  if (tls) {
    const TestPKI& pki = TestPKI::Get();
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(pki.server_cert_pem));
    impl_->tls->use_private_key(asio::buffer(pki.server_key_pem), ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Binding to port 0 lets the system choose, so the real port is known only now.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->Accept(), LogFailure);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

RelayFront::~RelayFront() {
  // Open sessions are abandoned, not drained; the join must finish before `impl_` is destroyed,
  // since the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t RelayFront::port() const { return impl_->port; }

std::string RelayFront::captured() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->captured;
}

}  // namespace ostrane::provider::testing
