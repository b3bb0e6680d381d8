/*
 * Sends chat requests to an OpenAI-style upstream and turns each outcome into a decoded answer, a
 * relayed stream or an error. SendChat collects the whole body through Fetch before decoding,
 * StreamChat hands the open response to the line relay, and CheckHealth judges by the status
 * alone. All three use one Clients object, whose two clients share a transport; the chat calls
 * take their error texts and status mapping from the Dialect.
 */
#include "internal/provider/openai/upstream.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "internal/apierror/errors.h"
#include "internal/provider/openai/openai.h"
#include "internal/provider/openai/sse.h"

namespace ostrane::provider::openai {

using namespace std::chrono_literals;

httpclient::TransportOptions StandardTransport(int max_conns) {
  httpclient::TransportOptions t;
  t.connect_timeout = 30s;
  t.tcp_keepalive = 30s;
  t.tls_handshake_timeout = 10s;
  t.response_header_timeout = 30s;
  t.expect_continue_timeout = 1s;
  t.max_idle_conns = max_conns;
  t.max_idle_conns_per_host = max_conns;
  t.idle_conn_timeout = 90s;
  t.accept_gzip = true;
  return t;
}

// A transport in `opts` leaves max_conns without effect. The clients are built from transport_ and
// timeout_, so the class has to declare those two first. The streaming client gets 0, so the
// configured timeout is not applied to streams.
Clients::Clients(int max_conns, std::chrono::milliseconds timeout, const ClientOptions& opts)
    : transport_(httpclient::Transport::Create(opts.transport ? *opts.transport
                                                              : StandardTransport(max_conns))),
      timeout_(opts.timeout.value_or(timeout)),
      regular_(transport_, timeout_),
      streaming_(transport_, std::chrono::milliseconds(0)),
      health_timeout_(opts.health_timeout.value_or(5s)) {}

// Ends at the earlier of the two deadlines: a 5s limit with 2s left on the parent gives 2s. The
// callback holds `this`, so the object must stay where it was built.
DeadlineContext::DeadlineContext(Context& parent, std::chrono::milliseconds limit)
    : parent_(parent) {
  Context::Clock::time_point until = Context::Clock::now() + limit;
  if (parent.deadline()) {
    until = std::min(until, *parent.deadline());
  }
  ctx_.SetDeadline(until);
  handle_ = parent_.OnCancel([this] { ctx_.Cancel(); });
}

// Without this the parent could call into a destroyed ctx_.
DeadlineContext::~DeadlineContext() { parent_.RemoveOnCancel(handle_); }

Error CheckURL(std::string_view url) {
  if (url.empty()) {
    return Error("empty URL");
  }
  for (char c : url) {
    // Where char is signed, bytes from 0x80 up are negative and would count as <= 0x20, so UTF-8
    // would be refused here.
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) {
      return Error("invalid character in URL");
    }
  }
  return httpclient::CheckURL(url);
}

Error EncodeForUpstream(const ChatRequest& req, std::string& out) {
  // JSON has no text for NaN or the infinities.
  for (const std::optional<double>* v : {&req.Temperature, &req.TopP}) {
    if (*v && !std::isfinite(**v)) {
      return Error(std::string("json: unsupported value: ") +
                   (std::isnan(**v) ? "NaN" : (**v > 0 ? "+Inf" : "-Inf")));
    }
  }
  EncodeChatRequest(req, out);
  return Error();
}

// Appends until a read yields 0 bytes; pieces read before a failure stay in `out`.
Task<Error> ReadBody(httpclient::StreamResponse& resp, std::string& out) {
  // Read through an uninitialised buffer: growing a string by a read's worth
  // would zero-fill it first, which costs more than the answer's copy.
  constexpr size_t kPiece = 16 * 1024;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  for (;;) {
    Result<size_t> n = co_await resp.Read(piece.get(), kPiece);
    if (!n.ok()) {
      co_return n.error();
    }
    if (*n == 0) {
      co_return Error();
    }
    out.append(piece.get(), *n);
  }
}

// A result can still stand for a failure: a status other than 200 comes without a body, and a body
// that broke off comes as 200 with read_error set.
Task<Result<Fetched>> Fetch(const Clients& clients, const httpclient::Request& hreq, Context& ctx) {
  // The client's own limit ends at the response head; this context carries
  // it on through the body.
  std::optional<DeadlineContext> limited;
  if (clients.timeout().count() > 0) {
    limited.emplace(ctx, clients.timeout());
  }
  Context& call_ctx = limited ? limited->ctx() : ctx;
  Result<httpclient::StreamResponse> resp = co_await clients.regular().Open(hreq, call_ctx);
  if (!resp.ok()) {
    co_return resp.error();
  }
  Fetched out;
  out.status = resp->status();
  if (out.status == 200) {
    out.read_error = co_await ReadBody(*resp, out.body);
  }
  co_return out;
}

Task<Result<ChatResponse>> SendChat(const Clients& clients, const Dialect& d,
                                    const httpclient::Request& hreq, Context& ctx) {
  Result<Fetched> resp = co_await Fetch(clients, hreq, ctx);
  if (!resp.ok()) {
    if (ctx.Done()) {
      co_return apierror::NewTimeoutError(std::string(d.send_timeout)).ToError();
    }
    co_return apierror::NewUpstreamError(std::string(d.send_failed) + resp.error().message())
        .ToError();
  }
  if (resp->status != 200) {
    // The error body is neither read nor passed on.
    co_return d.map_status(resp->status);
  }
  if (!resp->read_error.ok()) {
    co_return apierror::NewUpstreamError("decoding response: " + resp->read_error.message())
        .ToError();
  }
  Result<ChatResponse> out = DecodeChatResponse(resp->body);
  if (!out.ok()) {
    co_return apierror::NewUpstreamError("decoding response: " + out.error().message()).ToError();
  }
  co_return out;
}

// The relay, and with it any use of `w`, starts only after a 200.
Task<Error> StreamChat(const Clients& clients, const Dialect& d, const httpclient::Request& hreq,
                       Context& ctx, ResponseWriter& w) {
  Result<httpclient::StreamResponse> resp = co_await clients.streaming().Open(hreq, ctx);
  if (!resp.ok()) {
    if (ctx.Done()) {
      co_return apierror::NewTimeoutError(std::string(d.stream_timeout));
    }
    co_return apierror::NewUpstreamError(std::string(d.stream_failed) + resp.error().message());
  }
  if (resp->status() != 200) {
    co_return d.map_status(resp->status());
  }
  httpclient::LineScanner lines(*resp);
  // Awaited here because `lines` and `resp` live in this coroutine and must last until the relay
  // ends.
  co_return co_await PipeSSE(lines, w);
}

Task<Error> CheckHealth(const Clients& clients, const HealthTexts& t,
                        const httpclient::Request& hreq, Context& ctx) {
  DeadlineContext hctx(ctx, clients.health_timeout());
  Result<httpclient::StreamResponse> resp = co_await clients.regular().Open(hreq, hctx.ctx());
  if (!resp.ok()) {
    co_return Error::Wrap(t.failed, resp.error());
  }
  if (resp->status() != 200) {
    co_return Error(std::string(t.bad_status) + std::to_string(resp->status()));
  }
  co_return Error();
}

namespace {

bool SpaceAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    *len = 1;
    return true;
  }
  // Reads as 0 past the end, which is no continuation byte, so a cut-off sequence does not match.
  // The E2 80 test needs its `>= 0x80` for this: with the third byte absent, 0 would pass `<=
  // 0x8A`.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  // U+0085, U+00A0
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
    *len = 2;
    return true;
  }
  // U+1680
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {
    *len = 3;
    return true;
  }
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
  if (c == 0xE2 && at(1) == 0x80 &&
      (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF) && at(2) >= 0x80) {
    *len = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {
    *len = 3;
    return true;
  }
  // U+3000
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {
    *len = 3;
    return true;
  }
  return false;
}

// Length of the white space that ends `s` at its end, or 0.
size_t TrailingSpace(std::string_view s) {
  if (s.empty()) {
    return 0;
  }
  unsigned char c = static_cast<unsigned char>(s.back());
  if (c < 0x80) {
    return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  }
  // Steps back 2, then 3 bytes to find a space that reaches exactly to the end. `len == n` matters
  // for a blank before a letter: in 20 C3 A9, n = 3 lands on the blank with len 1, and the letter
  // must stay.
  for (size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    size_t len = 0;
    if (SpaceAt(s, s.size() - n, &len) && len == n) {
      return n;
    }
  }
  return 0;
}

}  // namespace

// The result points into the bytes of `s`. Input of blanks alone is used up by the first loop, and
// TrailingSpace returns 0 for the empty rest.
std::string_view TrimSpace(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && SpaceAt(s, 0, &len)) {
    s.remove_prefix(len);
  }
  while (size_t n = TrailingSpace(s)) {
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace ostrane::provider::openai
