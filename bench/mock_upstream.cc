// Fast mock upstream for the benchmark: an OpenAI-style chat endpoint (a ~1 KB
// plain answer with usage, or 20 chunk events and "data: [DONE]" when the body
// asks for a stream) and a local OpenID issuer (discovery + JWKS) whose RS256
// token it writes to a file for the load scripts.
//
//   mock_upstream PORT [--delay-ms N] [--token-file PATH]
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/server.h"

namespace http = ostrane::platform::http;

namespace {

std::string B64Url(const unsigned char* data, size_t len) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < len; i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == len) {
    uint32_t v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == len) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string B64Url(std::string_view s) {
  return B64Url(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string BnB64(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return B64Url(bytes);
}

std::string Sign(EVP_PKEY* key, const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return B64Url(sig);
}

std::string PlainAnswer() {
  std::string content;
  while (content.size() < 700) {
    content += "La gouvernance des modeles de langage exige des journaux fiables. ";
  }
  return std::string(R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,)") +
         R"("model":"gpt-4o-mini-2024-07-18","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         content +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":42,"completion_tokens":180,"total_tokens":222}})";
}

std::string StreamAnswer() {
  std::string out;
  for (int i = 0; i < 20; ++i) {
    out +=
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"delta":{"content":"mot )" +
        std::to_string(i) + R"( "},"finish_reason":null}]})" + "\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

// A stream of `events` one-word chunks in which the first two pseudonyms of
// the request ("[PII:TYPE:xxxxxxxx]") come back cut across events, as
// providers cut tokens: the first over two events, the second over three.
std::string StreamWithTokens(std::string_view body, int events) {
  std::vector<std::string> tokens;
  for (size_t p = body.find("[PII:"); p != std::string_view::npos && tokens.size() < 2;
       p = body.find("[PII:", p + 1)) {
    size_t e = body.find(']', p);
    if (e == std::string_view::npos) {
      break;
    }
    tokens.emplace_back(body.substr(p, e - p + 1));
  }
  std::vector<std::string> pieces(static_cast<size_t>(events), " mot");
  auto cut = [&](const std::string& t, size_t at, std::initializer_list<size_t> sizes) {
    size_t off = 0;
    for (size_t n : sizes) {
      if (at < pieces.size() && off < t.size()) {
        pieces[at++] = t.substr(off, n);
        off += n;
      }
    }
    if (at < pieces.size() && off < t.size()) {
      pieces[at] = t.substr(off);
    }
  };
  if (!tokens.empty()) cut(tokens[0], pieces.size() / 4, {9});
  if (tokens.size() > 1) cut(tokens[1], pieces.size() / 2, {4, 9});
  std::string out;
  for (const std::string& piece : pieces) {
    out +=
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"delta":{"content":")" +
        piece + R"("},"finish_reason":null}]})" + "\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mock_upstream PORT [--delay-ms N] [--token-file PATH]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int delay_ms = 0;
  int token_events = 200;  // --token-stream-events: streams that echo pseudonyms
  std::string token_file;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--delay-ms") == 0) {
      delay_ms = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--token-file") == 0) {
      token_file = argv[i + 1];
    } else if (std::strcmp(argv[i], "--token-stream-events") == 0) {
      token_events = std::atoi(argv[i + 1]);
    }
  }

  // Signals are taken by one thread with sigwait; block them everywhere else.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  EVP_PKEY* key = EVP_RSA_gen(2048);
  const std::string issuer = "http://127.0.0.1:" + std::to_string(port) + "/realms/bench";
  const std::string jwks =
      R"({"keys":[{"kty":"RSA","kid":"bench","alg":"RS256","use":"sig","n":")" +
      BnB64(key, OSSL_PKEY_PARAM_RSA_N) + R"(","e":")" + BnB64(key, OSSL_PKEY_PARAM_RSA_E) +
      R"("}]})";
  const std::string discovery =
      R"({"issuer":")" + issuer + R"(","jwks_uri":")" + issuer +
      R"(/protocol/openid-connect/certs","id_token_signing_alg_values_supported":["RS256"]})";
  if (!token_file.empty()) {
    long now = static_cast<long>(std::time(nullptr));
    std::string header = B64Url(R"({"alg":"RS256","typ":"JWT","kid":"bench"})");
    std::string payload = B64Url(
        R"({"iss":")" + issuer + R"(","aud":"ostrane-bench","sub":"bench-user","exp":)" +
        std::to_string(now + 24 * 3600) + R"(,"iat":)" + std::to_string(now) +
        R"(,"email":"bench@example.org","tenant_id":"bench-tenant","realm_access":{"roles":["admin"]}})");
    std::string input = header + "." + payload;
    std::ofstream(token_file) << input << "." << Sign(key, input);
  }

  const std::string plain = PlainAnswer();
  const std::string stream = StreamAnswer();
  http::Router router;
  router.Post("/v1/chat/completions",
              [&](http::Request& req, http::ResponseWriter& w) -> http::Task<void> {
                if (delay_ms > 0) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                }
                if (req.body.find("\"stream\":true") != std::string::npos) {
                  w.header().Set("Content-Type", "text/event-stream");
                  w.header().Set("Cache-Control", "no-cache");
                  // A pseudonymised prompt gets its pseudonyms back, cut across events.
                  if (req.body.find("[PII:") != std::string::npos) {
                    w.Write(StreamWithTokens(req.body, token_events));
                    co_await w.Flush();
                    co_return;
                  }
                  w.Write(stream);
                  co_await w.Flush();
                  co_return;
                }
                w.header().Set("Content-Type", "application/json");
                w.Write(plain);
                co_return;
              });
  router.Get("/v1/models", [](http::Request&, http::ResponseWriter& w) -> http::Task<void> {
    http::WriteText(w, 200, "application/json", R"({"object":"list","data":[]})");
    co_return;
  });
  router.Get("/healthz", [](http::Request&, http::ResponseWriter& w) -> http::Task<void> {
    http::WriteText(w, 200, "application/json", "{\"status\":\"ok\"}\n");
    co_return;
  });
  router.Get("/realms/bench/.well-known/openid-configuration",
             [&](http::Request&, http::ResponseWriter& w) -> http::Task<void> {
               http::WriteText(w, 200, "application/json", discovery);
               co_return;
             });
  router.Get("/realms/bench/protocol/openid-connect/certs",
             [&](http::Request&, http::ResponseWriter& w) -> http::Task<void> {
               http::WriteText(w, 200, "application/json", jwks);
               co_return;
             });

  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  opts.port = static_cast<uint16_t>(port);
  opts.threads = std::atoi(std::getenv("MOCK_THREADS") ? std::getenv("MOCK_THREADS") : "2");
  http::Server server(opts, router.Build());
  if (auto err = server.Listen(); !err.ok()) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "mock upstream on %d\n", server.port());
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&set, &sig);
    (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  });
  (void)server.Serve();
  stopper.join();
  EVP_PKEY_free(key);
  return 0;
}
