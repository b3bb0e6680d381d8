#pragma once
// A scriptable upstream LLM API for tests: an HTTP server on 127.0.0.1
// (port 0) running on its own threads, optionally behind TLS with a
// throwaway CA. It records every request and answers with a Reply chosen
// per test.
//
//   MockUpstream up;
//   up.SetReply(Reply::JSON(200, R"({"id":"x"})"));
//   auto a = openai::New({.BaseURL = up.url() + "/v1", .MaxConns = 4});
//   ... co_await a->Send(ctx, req) ...
//   EXPECT_EQ(up.last().headers.Get("Authorization"), "Bearer ");
//
// Thread-safety: every method may be called from any thread; handlers and
// hooks run on the server's threads.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace ostrane::provider::testing {

using platform::http::Task;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as on the request line
  platform::http::Headers headers;
  std::string body;
  std::string remote_addr;  // "ip:port" of the connection it came on
};

// A piece of a streamed body: written after `delay`, then flushed.
struct Chunk {
  std::string data;
  std::chrono::milliseconds delay{0};
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The whole body, sent with the head (when `chunks` is empty).
  std::string body;
  // A streamed body: the head is flushed first, then every chunk in turn.
  // Ending the list ends the body cleanly (no "[DONE]" unless listed).
  std::vector<Chunk> chunks;
  // Wait before the status line leaves.
  std::chrono::milliseconds delay{0};
  // Never answer: wait until Release(), the mock stops or the client leaves.
  bool hang = false;

  // `status` with a JSON body.
  static Reply JSON(int status, std::string body);
  // 200 text/event-stream whose chunks are `lines`, each with "\n" added.
  static Reply SSE(const std::vector<std::string>& lines);
  // A head that never comes.
  static Reply Hang();
};

using ReplyFn = std::function<Reply(const RecordedRequest&)>;

struct MockOptions {
  // Serve HTTPS with a certificate for 127.0.0.1 and localhost signed by a
  // test CA (see ca_file()).
  bool tls = false;
  // Keep the raw bytes clients send (see raw()), through a relay in front
  // of the server. Always on with `tls`.
  bool capture_raw = false;
};

class MockUpstream {
 public:
  explicit MockUpstream(MockOptions opts = {});
  ~MockUpstream();  // NOLINT(bugprone-exception-escape): see mock_upstream.cc
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing slash.
  std::string url() const;
  // PEM file of the CA that signed the TLS certificate; the same for every
  // mock of the process. Set it as TransportOptions::ca_file to trust it.
  static std::string ca_file();

  // Every request gets `r` (default: 200 with "{}").
  void SetReply(Reply r);
  // Every request gets what `fn` returns for it.
  void SetHandler(ReplyFn fn);
  // Runs `fn` once a request has been read, before it is answered.
  void OnRequest(std::function<void(const RecordedRequest&)> fn);

  std::vector<RecordedRequest> requests() const;
  // The most recent request (empty record when none).
  RecordedRequest last() const;
  size_t request_count() const;
  // Distinct connections that carried requests.
  int connections() const;
  // The bytes clients sent, as on the wire (with capture_raw or tls), e.g.
  // to see header values exactly as written.
  std::string raw() const;

  // Ends every hanging reply now and lets later ones pass at once.
  void Release();
  // Stops serving (also done by the destructor).
  void Stop();

  struct Impl;  // shared with the server's handler

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrane::provider::testing
