// Fast mock upstream for the benchmark: an OpenAI-style chat endpoint (a ~1 KB
// plain answer with usage, or chunk events and "data: [DONE]" when the body
// asks for a stream) and a local OpenID issuer (discovery + JWKS) whose RS256
// token it writes to a file for the load scripts.
//
//   mock_upstream PORT [--delay-ms N] [--token-file PATH] [--token-stream-events N]
//
// A streamed request whose prompt holds pseudonyms ("[PII:TYPE:xxxxxxxx]")
// gets N one-word events (200 by default) in which its first two pseudonyms
// come back cut across events, as providers cut tokens.
//
// Raw HTTP/1.1 over Asio, so that what goes in each write is exact. How a
// stream is written is switched at run time:
//
//   GET /bench/mode?stream=burst            whole answer in one write
//   GET /bench/mode?stream=events&events=20&gap_us=1000
//        head, then every event in its own write (gap_us apart), then the
//        chunked terminator in its own write after "data: [DONE]", as
//        providers that stream token by token do
//   GET /bench/mode?...&plain=chunked        plain answers chunked (one
//        chunk and the terminator, no Content-Length), as nginx's echo
//        module and some providers send them
//   GET /bench/stats                        {"connections":N,"requests":M}
//        connections accepted (those of these control calls aside) and
//        requests answered since start
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Base64url without padding, as JWT and JWKS need it. Three bytes become four characters; a
// remainder of one byte becomes two characters and one of two bytes becomes three: "M" gives "TQ"
// and "Ma" gives "TWE".
std::string B64Url(const unsigned char* data, size_t len) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < len because len is unsigned: len - 2 would wrap around for inputs shorter
  // than two bytes.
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

// Encodes one number of the RSA key as a JWKS field: big-endian bytes with no leading zeros, then
// base64url. The exponent 65537 is the bytes 01 00 01 and becomes "AQAB".
std::string BnB64(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  // With `bn` null on entry, OpenSSL allocates the number, so it must be freed here.
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return B64Url(bytes);
}

// RSA signature over SHA-256 with the default PKCS#1 v1.5 padding, which is what RS256 means. The
// result is already base64url, ready to be the third part of a token.
std::string Sign(EVP_PKEY* key, const std::string& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  // With no output buffer, this call only reports the largest possible signature size. The second
  // call writes the signature and sets `len` to its real size, hence the resize below.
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
  // The sentence is 66 characters long, so the loop stops after eleven copies, at 726. It is
  // pasted into the JSON as is and must contain nothing that needs escaping.
  while (content.size() < 700) {
    content += "La gouvernance des modeles de langage exige des journaux fiables. ";
  }
  return std::string(R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,)") +
         R"("model":"gpt-4o-mini-2024-07-18","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         content +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":42,"completion_tokens":180,"total_tokens":222}})";
}

// One server-sent event whose content is "mot 3 " for i = 3. The blank line at the end is what
// closes an event.
std::string Event(int i) {
  return R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"delta":{"content":"mot )" +
         std::to_string(i) + R"( "},"finish_reason":null}]})" + "\n\n";
}

// Frames data as one HTTP chunk: the size in hex, CRLF, the data, CRLF. The 14 bytes of kDone get
// the size line "e". Data must not be empty, because a chunk of size 0 would end the response.
std::string ChunkOf(std::string_view data) {
  char size[16];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// `events` one-word contents in which the first two pseudonyms of the request
// come back cut across events: the first over two events, the second over
// three.
std::vector<std::string> PiecesWithTokens(std::string_view body, int events) {
  std::vector<std::string> tokens;
  for (size_t p = body.find("[PII:"); p != std::string_view::npos && tokens.size() < 2;
       p = body.find("[PII:", p + 1)) {
    // An opening with no closing bracket after it ends the search; the pseudonyms found before it
    // are kept.
    size_t e = body.find(']', p);
    if (e == std::string_view::npos) {
      break;
    }
    tokens.emplace_back(body.substr(p, e - p + 1));
  }
  // The number of events stays the same whether or not pseudonyms are found, because their parts
  // overwrite filler words instead of being inserted.
  std::vector<std::string> pieces(static_cast<size_t>(events), " mot");
  // Writes `t` over consecutive pieces from `at` on: one part for each size, then whatever is
  // left. "[PII:EMAIL:1a2b3c4d]" with {9} gives "[PII:EMAI" and "L:1a2b3c4d]"; with {4, 9} it
  // gives "[PII", ":EMAIL:1a" and "2b3c4d]". Parts that would fall past the last piece are
  // dropped.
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
  // With 200 events the first pseudonym takes pieces 50 and 51, the second pieces 100 to 102.
  if (!tokens.empty()) {
    cut(tokens[0], pieces.size() / 4, {9});
  }
  if (tokens.size() > 1) {
    cut(tokens[1], pieces.size() / 2, {4, 9});
  }
  return pieces;
}

// Same shape as Event, but with the given text as the content. The piece is pasted in unescaped.
std::string ContentEvent(std::string_view piece) {
  return R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o-mini","choices":[{"index":0,"delta":{"content":")" +
         std::string(piece) + R"("},"finish_reason":null}]})" + "\n\n";
}

constexpr std::string_view kDone = "data: [DONE]\n\n";
// The zero-size chunk that ends a chunked body. It is already framed and must not go through
// ChunkOf, unlike kDone.
constexpr std::string_view kTerminator = "0\r\n\r\n";

// With a length, the body must follow as plain bytes of exactly that size. Without one, the head
// announces chunked encoding, and the caller must send ChunkOf pieces and then kTerminator.
std::string Head(std::string_view type, std::optional<size_t> length) {
  std::string h = "HTTP/1.1 200 OK\r\nContent-Type: ";
  h.append(type).append("\r\n");
  if (length) {
    h.append("Content-Length: ").append(std::to_string(*length)).append("\r\n\r\n");
  } else {
    h.append("Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n");
  }
  return h;
}

std::string Whole(std::string_view type, std::string_view body) {
  return Head(type, body.size()) + std::string(body);
}

// Returns the value of the first parameter with this name, without percent-decoding. A missing
// parameter and an empty value both come back empty. The result is a view into `target`, so it
// lasts only as long as the request buffer is unchanged.
std::string_view Query(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return {};
  }
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    // The '=' must come right after the name, so "events" matches neither "events2=5" nor the
    // value in "stream=events". The size test comes first and keeps the index in range.
    if (kv.size() > name.size() && kv.starts_with(name) && kv[name.size()] == '=') {
      return kv.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) {
      break;
    }
    rest = rest.substr(amp + 1);
  }
  return {};
}

// `name` and `value` must be given in lower case, because only the head is lowered. Only the first
// field of that name is looked at, and the value is compared as a prefix, so "close, x" also
// matches "close".
bool HasFieldValue(std::string_view head, std::string_view name, std::string_view value) {
  // Case-insensitive search for "\r\nname: value".
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  std::string h(head);
  for (auto& c : h) {
    c = lower(c);
  }
  std::string needle = "\r\n" + std::string(name) + ":";
  size_t at = h.find(needle);
  if (at == std::string::npos) {
    return false;
  }
  size_t v = h.find_first_not_of(' ', at + needle.size());
  return v != std::string::npos && h.compare(v, value.size(), value) == 0;
}

// Returns 0 when the field is absent, which Session treats as a request without a body. 17 is the
// length of the search text, and strtoul skips the space after the colon.
size_t ContentLength(std::string_view head) {
  std::string h(head);
  for (auto& c : h) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  size_t at = h.find("\r\ncontent-length:");
  return at == std::string::npos ? 0 : std::strtoul(h.c_str() + at + 17, nullptr, 10);
}

// State shared by all sessions across the threads. main fills the plain fields before any thread
// starts, and they are only read from then on, so they need no lock. What changes at run time is
// atomic.
struct Mock {
  int delay_ms = 0;
  // Events of a stream that echoes pseudonyms.
  int token_events = 200;
  std::string plain;          // whole response
  std::string plain_chunked;  // the same answer, chunked
  std::string burst;          // whole streamed response, one write
  std::string discovery;      // whole response
  std::string jwks;           // whole response
  std::string models;         // whole response
  std::string health;         // whole response
  std::string stream_head;
  // Entry i is Event(i) already framed as a chunk, so a stream of n events sends the first n
  // entries without building anything.
  std::vector<std::string> event_chunks;  // up to kMaxEvents
  std::string done_chunk;
  // False means burst, the mode in force until /bench/mode changes it.
  std::atomic<bool> events_mode{false};
  std::atomic<bool> chunked_plain{false};
  std::atomic<int> events{20};
  std::atomic<int> gap_us{0};
  std::atomic<int64_t> connections{0};
  std::atomic<int64_t> requests{0};
};
// Both the size of `event_chunks` and the upper limit that /bench/mode puts on `events`. Session
// slices the vector on the strength of these two being equal.
constexpr int kMaxEvents = 1000;

// Puts all events and the [DONE] line into a single chunk, so the client gets one size line for
// the whole stream. `stream_head` must be set before this is called.
std::string Burst(Mock& m, int events) {
  std::string body;
  for (int i = 0; i < events; ++i) {
    body += Event(i);
  }
  body += kDone;
  return m.stream_head + ChunkOf(body) + std::string(kTerminator);
}

// Head, then every chunk in its own write (gap_us apart), then the chunked
// terminator in its own write.
template <typename Chunks>
asio::awaitable<void> WriteEvents(Mock& m, tcp::socket& s, asio::steady_timer& timer,
                                  const Chunks& chunks, boost::system::error_code& ec) {
  // Read once, so a mode change during a stream affects only later ones.
  const int gap = m.gap_us.load(std::memory_order_relaxed);
  // redirect_error puts a failure into `ec` instead of throwing. The loop and the terminator both
  // check it, so nothing more is written once the client is gone.
  co_await asio::async_write(s, asio::buffer(m.stream_head),
                             asio::redirect_error(asio::use_awaitable, ec));
  for (size_t i = 0; i < chunks.size() && !ec; ++i) {
    if (gap > 0) {
      timer.expires_after(std::chrono::microseconds(gap));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // A view works for both kinds of caller, vectors of strings and vectors of views, without
    // copying. The chunks must stay alive until the coroutine ends, which holds because Session
    // awaits it.
    std::string_view piece = chunks[i];
    co_await asio::async_write(s, asio::buffer(piece.data(), piece.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) {
    co_await asio::async_write(s, asio::buffer(kTerminator.data(), kTerminator.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Serves one connection, one request at a time, until a read or write fails or the client asks to
// close. The socket is taken by value, so it belongs to the coroutine and closes when the
// coroutine ends.
asio::awaitable<void> Session(Mock& m, tcp::socket s) {
  m.connections.fetch_add(1, std::memory_order_relaxed);
  s.set_option(tcp::no_delay(true));
  // Holds the unread bytes of the connection. It can contain the start of the next request, or
  // several whole ones, if the client sends without waiting.
  std::string buf;
  buf.reserve(16 * 1024);
  char tmp[16 * 1024];
  boost::system::error_code ec;
  asio::steady_timer timer(s.get_executor());
  int served = 0;
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      size_t n = co_await s.async_read_some(asio::buffer(tmp),
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      buf.append(tmp, n);
    }
    // The + 2 keeps the CRLF of the last header line in the view; the blank line stays out.
    std::string_view head(buf.data(), head_end + 2);
    size_t body_len = ContentLength(head);
    while (buf.size() < head_end + 4 + body_len) {
      size_t n = co_await s.async_read_some(asio::buffer(tmp),
                                            asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
      buf.append(tmp, n);
    }
    // Appending the body may have moved the buffer, so the view is taken again. From here on `buf`
    // must not change until the answer is written, since method, target, path and body all point
    // into it.
    head = std::string_view(buf.data(), head_end + 2);
    std::string_view body(buf.data() + head_end + 4, body_len);
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    std::string_view method = head.substr(0, sp1);
    std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Without a '?', find returns npos and substr keeps the whole target.
    std::string_view path = target.substr(0, target.find('?'));
    // Worked out now and kept as a bool, because the head is erased before it is used.
    const bool close = HasFieldValue(head, "connection", "close");
    // Counted before the answer is built, so a stats call includes itself: as the first request to
    // a fresh mock, it reports 0 connections and 1 request.
    m.requests.fetch_add(1, std::memory_order_relaxed);
    // Only the first request decides, so the connection is taken off the count at most once. A
    // connection that starts with a chat request and sends a control call later still counts.
    if (++served == 1 && path.starts_with("/bench/")) {
      // Control calls of the benchmark are not upstream connections.
      m.connections.fetch_sub(1, std::memory_order_relaxed);
    }

    // `whole` is what gets written in one go. It points either at a response prepared in Mock or
    // at `scratch`, which owns text built for this request. It stays empty when WriteEvents has
    // already sent the answer.
    std::string scratch;
    std::string_view whole;
    if (method == "POST" && path == "/v1/chat/completions") {
      if (m.delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(m.delay_ms));
      }
      // Matches the exact bytes, with no space after the colon. A body with "stream": true spelled
      // with a space gets the plain answer.
      if (body.find("\"stream\":true") == std::string_view::npos) {
        whole = m.chunked_plain.load(std::memory_order_relaxed) ? m.plain_chunked : m.plain;
      } else if (body.find("[PII:") != std::string_view::npos) {
        // A pseudonymised prompt gets its pseudonyms back, cut across events.
        std::vector<std::string> chunks;
        for (const std::string& piece : PiecesWithTokens(body, m.token_events)) {
          chunks.push_back(ChunkOf(ContentEvent(piece)));
        }
        chunks.push_back(m.done_chunk);
        // In burst mode the events here still have a chunk each and only the write is shared,
        // whereas Burst puts them all in one chunk.
        if (!m.events_mode.load(std::memory_order_relaxed)) {
          scratch = m.stream_head;
          for (const std::string& c : chunks) {
            scratch += c;
          }
          scratch += kTerminator;
          whole = scratch;
        } else {
          co_await WriteEvents(m, s, timer, chunks, ec);
          if (ec) {
            co_return;
          }
        }
      } else if (!m.events_mode.load(std::memory_order_relaxed)) {
        int n = m.events.load(std::memory_order_relaxed);
        // main prepared the burst for 20 events, the default; other counts are built for each
        // request.
        if (n == 20) {
          whole = m.burst;
        } else {
          scratch = Burst(m, n);
          whole = scratch;
        }
      } else {
        // /bench/mode keeps `events` between 0 and kMaxEvents, so the slice below can't run past
        // the prepared chunks. They are taken as views, so no event text is copied.
        const auto n = static_cast<size_t>(m.events.load(std::memory_order_relaxed));
        std::vector<std::string_view> chunks(m.event_chunks.begin(),
                                             m.event_chunks.begin() + static_cast<ptrdiff_t>(n));
        chunks.push_back(m.done_chunk);
        co_await WriteEvents(m, s, timer, chunks, ec);
        if (ec) {
          co_return;
        }
      }
    } else if (method == "GET" && path == "/bench/mode") {
      std::string_view mode = Query(target, "stream");
      std::string_view events = Query(target, "events");
      std::string_view gap = Query(target, "gap_us");
      // Each call resets what it doesn't mention: without `stream` the mode is burst, without
      // `plain` the plain answer has a Content-Length, and without `gap_us` the gap is 0. Only
      // `events` keeps its earlier value.
      m.events_mode.store(mode == "events");
      m.chunked_plain.store(Query(target, "plain") == "chunked");
      if (!events.empty()) {
        // 5000 becomes 1000, and text that is not a number becomes 0, which makes a stream of just
        // the [DONE] event.
        m.events.store(std::clamp(std::atoi(std::string(events).c_str()), 0, kMaxEvents));
      }
      m.gap_us.store(gap.empty() ? 0 : std::atoi(std::string(gap).c_str()));
      scratch = Whole("application/json", "{}");
      whole = scratch;
    } else if (method == "GET" && path == "/bench/stats") {
      scratch =
          Whole("application/json", "{\"connections\":" + std::to_string(m.connections.load()) +
                                        ",\"requests\":" + std::to_string(m.requests.load()) + "}");
      whole = scratch;
    } else if (method == "GET" && path == "/v1/models") {
      whole = m.models;
    } else if (method == "GET" && path == "/healthz") {
      whole = m.health;
    } else if (method == "GET" && path == "/realms/bench/.well-known/openid-configuration") {
      whole = m.discovery;
    } else if (method == "GET" && path == "/realms/bench/protocol/openid-connect/certs") {
      whole = m.jwks;
    } else {
      whole = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    if (!whole.empty()) {
      co_await asio::async_write(s, asio::buffer(whole.data(), whole.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_return;
      }
    }
    // Removes exactly this request and keeps any bytes of the next one. The views into the buffer
    // are invalid after this.
    buf.erase(0, head_end + 4 + body_len);
    if (close) {
      s.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

// Hands connections to the io_contexts in turn: with three of them, the order is 0, 1, 2, 0. The
// one that runs the acceptor gets its share too.
asio::awaitable<void> Accept(Mock& m, tcp::acceptor& acceptor,
                             std::vector<std::unique_ptr<asio::io_context>>& ios) {
  size_t next = 0;
  for (;;) {
    asio::io_context& io = *ios[next++ % ios.size()];
    boost::system::error_code ec;
    // The socket is created on the context that will serve it, so its reads and writes run on that
    // context's thread although the accept runs on the first one.
    tcp::socket s(io);
    co_await acceptor.async_accept(s, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed acceptor ends the loop; after other errors it tries again with the next context.
      if (!acceptor.is_open()) {
        co_return;
      }
      continue;
    }
    asio::co_spawn(io, Session(m, std::move(s)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: mock_upstream PORT [--delay-ms N] [--token-file PATH] "
                 "[--token-stream-events N]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  Mock m;
  std::string token_file;
  // Options come in pairs of name and value. A pair with an unknown name is skipped, and so is a
  // last name without a value.
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--delay-ms") == 0) {
      m.delay_ms = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--token-file") == 0) {
      token_file = argv[i + 1];
    } else if (std::strcmp(argv[i], "--token-stream-events") == 0) {
      // At least one event, so there is a piece for a pseudonym to go into.
      m.token_events = std::max(1, std::atoi(argv[i + 1]));
    }
  }

  // A new key on each run. A token file from an earlier run won't verify against this run's JWKS,
  // even though the key ID is the same.
  EVP_PKEY* key = EVP_RSA_gen(2048);
  // The same string goes into the token's "iss" and the discovery document's "issuer", since
  // OpenID clients compare the two.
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
    // The signature covers the encoded header and payload with the dot between them, exactly as
    // they appear in the file.
    std::string input = header + "." + payload;
    // The temporary stream is closed at the end of the statement, so the file is written before
    // the mock starts to listen.
    std::ofstream(token_file) << input << "." << Sign(key, input);
  }
  // The key is no longer needed: the JWKS already holds its public numbers as text, and nothing is
  // signed while serving.
  EVP_PKEY_free(key);

  m.plain = Whole("application/json", PlainAnswer());
  m.plain_chunked =
      Head("application/json", std::nullopt) + ChunkOf(PlainAnswer()) + std::string(kTerminator);
  m.discovery = Whole("application/json", discovery);
  m.jwks = Whole("application/json", jwks);
  m.models = Whole("application/json", R"({"object":"list","data":[]})");
  m.health = Whole("application/json", "{\"status\":\"ok\"}\n");
  // Must be set before Burst is called below, which copies it to the front of the answer.
  m.stream_head = Head("text/event-stream", std::nullopt);
  for (int i = 0; i < kMaxEvents; ++i) {
    m.event_chunks.push_back(ChunkOf(Event(i)));
  }
  m.done_chunk = ChunkOf(kDone);
  m.burst = Burst(m, 20);

  // MOCK_THREADS sets the number of threads, 2 if it is unset. Zero, a negative number or text
  // gives 1.
  const int threads =
      std::max(1, std::atoi(std::getenv("MOCK_THREADS") ? std::getenv("MOCK_THREADS") : "2"));
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < threads; ++i) {
    // One context per thread; the hint of 1 tells Asio that a single thread runs it.
    ios.push_back(std::make_unique<asio::io_context>(1));
  }
  tcp::acceptor acceptor(*ios[0]);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  acceptor.open(ep.protocol(), ec);
  // Has to be set before bind. It allows a restart on the same port while old connections are
  // still in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    std::fprintf(stderr, "listen: %s\n", ec.message().c_str());
    return 1;
  }
  std::fprintf(stderr, "mock upstream on %d\n", port);
  asio::signal_set signals(*ios[0], SIGTERM, SIGINT);
  // Runs on the main thread, inside ios[0]->run(). Stopping a context from another thread is
  // allowed, and it makes every run() return.
  signals.async_wait([&](const boost::system::error_code&, int) {
    for (auto& io : ios) {
      io->stop();
    }
  });
  asio::co_spawn(*ios[0], Accept(m, acceptor, ios), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) {
    // Without a work guard, run() would return at once on a context that has no session yet. The
    // thread's lambda holds a copy, so the guard lasts as long as the thread's function. ios[0]
    // needs none, as the pending accept and signal wait keep it busy.
    auto guard = std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        ios[i]->get_executor());
    pool.emplace_back([&io = *ios[i], guard] { io.run(); });
  }
  ios[0]->run();
  // The guards keep the pool threads running until their contexts are stopped, so this must come
  // before the joins, however ios[0] came to return.
  for (auto& io : ios) {
    io->stop();
  }
  // The threads use `m` and the contexts, so they must end before main destroys both.
  for (auto& t : pool) {
    t.join();
  }
  return 0;
}
