/*
 * Checks the request parser against a table of requests and against Boost.Beast. Feed plays the
 * connection, passing input in pieces and keeping what the parser did not consume, and Describe
 * turns the outcome into one comparable string. The same table serves three tests: whole input
 * against expected text, input cut at different places against whole input, and random mutations
 * of the accepted requests against Beast. For the last, Reference produces an Outcome from Beast's
 * parser, and Comparable leaves out what Beast does not supply.
 */
#include "platform/http/request_parser.h"

#include <gtest/gtest.h>

// GCC sees Beast's optional body limit, used by the reference parser below,
// as maybe uninitialised; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace ostrane::platform::http::detail {
namespace {

using Status = RequestParser::Status;

// The defaults describe a request that has not finished. Reference returns them unchanged apart
// from the status when Beast does not complete.
struct Outcome {
  Status status = Status::kNeedMore;
  size_t used = 0;                                             // of the whole input, once final
  std::unique_ptr<Request> req = std::make_unique<Request>();  // not movable itself
  bool keep_alive = false;
};

// Feeds `in` in pieces cut at `cuts` (ascending offsets), as the connection
// does: unconsumed bytes stay in front of what arrives next.
Outcome Feed(std::string_view in, const std::vector<size_t>& cuts, uint64_t max_body = 1 << 20,
             size_t max_head = 8192) {
  Outcome out;
  // The parser keeps a pointer to the Request, which lives on the heap and so stays in place when
  // the Outcome is moved.
  RequestParser p(out.req.get(), max_body, max_head);
  std::string pending;
  size_t taken = 0;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  // The end of the input closes the last piece, so an empty list of cuts feeds everything in one
  // call.
  ends.push_back(in.size());
  for (size_t end : ends) {
    // With cuts {4} and ten bytes of input, the first round appends bytes 0 to 3 and the second
    // bytes 4 to 9, behind whatever the first left unconsumed. A cut at 0 makes the first call an
    // empty one.
    pending.append(in.substr(from, end - from));
    from = end;
    size_t used = 0;
    out.status = p.Put(pending, &used);
    pending.erase(0, used);
    // Each call reports only its own share, so the sum is what makes used comparable between
    // different cuts.
    taken += used;
    if (out.status != Status::kNeedMore) {
      // Any other status is final, so pieces after it are never given to the parser.
      break;
    }
  }
  out.used = taken;
  if (out.status == Status::kDone) {
    out.keep_alive = p.keep_alive();
  }
  return out;
}

// The status is printed as its number in the enum, so a complete request starts with "1". The
// request itself is added only when complete, because a refused one may be partly filled. The used
// count is always there.
std::string Describe(const Outcome& o) {
  std::string s = std::to_string(static_cast<int>(o.status)) + " used=" + std::to_string(o.used);
  if (o.status == Status::kDone) {
    s += " " + o.req->method + " " + o.req->target + " path=" + o.req->path +
         " query=" + o.req->query + " v" + std::to_string(o.req->version) +
         (o.keep_alive ? " ka" : " close");
    for (const auto& [k, v] : o.req->headers) {
      s.append(" [").append(k).append("=").append(v).append("]");
    }
    s += " body=" + o.req->body;
  }
  return s;
}

// 41 bytes: 29 for the request line with its CRLF, 10 for the Host line and 2 for the empty line.
// The expected texts below rely on this count.
const std::string kGet = "GET /v1/models?x=1 HTTP/1.1\r\nHost: gw\r\n\r\n";

// want is compared only for a complete request; the other cases leave it empty and are judged by
// status alone.
struct Case {
  const char* name;
  std::string in;
  Status status;
  std::string want;  // Describe() of the outcome, when complete
};

// Accepted requests come first, then incomplete ones, then refusals, with those over a limit at
// the end. The limits are Feed's defaults: a declared length of 1048577 is one past 1 << 20, and
// so is the sum of the chunks 0x80000 and 0x80001. The case with a NUL gives its length, 26,
// because a string built from the literal alone would stop at the NUL.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"plain GET", kGet, Status::kDone,
       "1 used=41 GET /v1/models?x=1 path=/v1/models query=x=1 v11 ka [Host=gw] body="},
      {"next request left alone", kGet + "GET / HTTP/1.1\r\n", Status::kDone,
       "1 used=41 GET /v1/models?x=1 path=/v1/models query=x=1 v11 ka [Host=gw] body="},
      {"body by length, OWS trimmed, obs-text kept",
       "POST /c HTTP/1.1\r\nContent-Length:  4 \r\nX-A:\t\xc3\xa9t\xc3\xa9 \t\r\n\r\nabcdEXTRA",
       Status::kDone,
       "1 used=59 POST /c path=/c query= v11 ka [Content-Length=4] [X-A=\xc3\xa9t\xc3\xa9] "
       "body=abcd"},
      {"repeated equal lengths",
       "POST / HTTP/1.1\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nab", Status::kDone,
       "1 used=62 POST / path=/ query= v11 ka [Content-Length=2, 2] [Content-Length=2] body=ab"},
      {"chunked with extensions and trailers",
       "PUT /c HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
       "3;a=b ; c=\"q\\\"x\"\r\nabc\r\nA\r\n0123456789\r\n0;last\r\nX-T: 1\r\n folded\r\n\r\nNEXT",
       Status::kDone,
       "1 used=118 PUT /c path=/c query= v11 ka [Transfer-Encoding=gzip, Chunked] "
       "body=abc0123456789"},
      {"HTTP/1.0 closes unless asked", "GET / HTTP/1.0\r\n\r\n", Status::kDone,
       "1 used=18 GET / path=/ query= v10 close body="},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", Status::kDone,
       "1 used=42 GET / path=/ query= v10 ka [Connection=Keep-Alive] body="},
      {"HTTP/1.0 with a transfer coding closes after",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Status::kDone,
       "1 used=76 POST / path=/ query= v10 close [Connection=keep-alive] "
       "[Transfer-Encoding=chunked] body="},
      {"close among tokens", "GET / HTTP/1.1\r\nConnection: te, close\r\n\r\n", Status::kDone,
       "1 used=41 GET / path=/ query= v11 close [Connection=te, close] body="},
      {"absolute form routes on its path", "GET http://h:1/a/b?q HTTP/1.1\r\n\r\n", Status::kDone,
       "1 used=33 GET http://h:1/a/b?q path=/a/b query=q v11 ka body="},
      {"obsolete folding joins with one space",
       "GET / HTTP/1.1\r\nX-F: a\r\n  b \r\n\t\r\n c\r\nX-E:\r\n e\r\n\r\n", Status::kDone,
       "1 used=49 GET / path=/ query= v11 ka [X-F=a b c] [X-E=e] body="},
      {"empty value", "GET / HTTP/1.1\r\nX-Empty:\r\n\r\n", Status::kDone,
       "1 used=28 GET / path=/ query= v11 ka [X-Empty=] body="},
      {"zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\nGET", Status::kDone,
       "1 used=38 POST / path=/ query= v11 ka [Content-Length=0] body="},

      {"incomplete head", "GET / HTTP/1.1\r\nHost: gw\r\n", Status::kNeedMore, ""},
      {"incomplete body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", Status::kNeedMore, ""},
      {"incomplete chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       Status::kNeedMore, ""},

      {"malformed request line", "BROKEN\r\n\r\n", Status::kBadRequest, ""},
      {"empty line first", "\r\nGET / HTTP/1.1\r\n\r\n", Status::kBadRequest, ""},
      {"bare line feed", "GET / HTTP/1.1\nHost: a\n\n", Status::kBadRequest, ""},
      {"bare line feed in a field", "GET / HTTP/1.1\r\nHost: a\n\r\n", Status::kBadRequest, ""},
      {"bare carriage return in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", Status::kBadRequest,
       ""},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), Status::kBadRequest,
       ""},
      {"DEL in a value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", Status::kBadRequest, ""},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Status::kBadRequest, ""},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", Status::kBadRequest, ""},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", Status::kBadRequest, ""},
      {"folding with nothing to fold", "GET / HTTP/1.1\r\n x\r\n\r\n", Status::kBadRequest, ""},
      {"two spaces in the request line", "GET  / HTTP/1.1\r\n\r\n", Status::kBadRequest, ""},
      {"space in the target", "GET /a b HTTP/1.1\r\n\r\n", Status::kBadRequest, ""},
      {"tab in the target", "GET /a\tb HTTP/1.1\r\n\r\n", Status::kBadRequest, ""},
      {"version 2.0", "GET / HTTP/2.0\r\n\r\n", Status::kBadRequest, ""},
      {"version in lower case", "GET / http/1.1\r\n\r\n", Status::kBadRequest, ""},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", Status::kBadRequest, ""},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", Status::kBadRequest,
       ""},
      {"length list with a gap", "POST / HTTP/1.1\r\nContent-Length: 3,\r\n\r\nabc",
       Status::kBadRequest, ""},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", Status::kBadRequest,
       ""},
      {"length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       Status::kBadRequest, ""},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       Status::kBadRequest, ""},
      {"chunked and length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       Status::kBadRequest, ""},
      {"coding after chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc",
       Status::kBadRequest, ""},
      {"chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       Status::kBadRequest, ""},
      {"second coding field",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       Status::kBadRequest, ""},
      {"coding without chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       Status::kBadRequest, ""},
      {"empty coding", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", Status::kBadRequest, ""},
      {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nx\r\n",
       Status::kBadRequest, ""},
      {"chunk size past 64 bits",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       Status::kBadRequest, ""},
      {"chunk without its CRLF",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
       Status::kBadRequest, ""},
      {"bad chunk extension",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;=x\r\nabc\r\n0\r\n\r\n",
       Status::kBadRequest, ""},
      {"bad trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nnope\r\n\r\n",
       Status::kBadRequest, ""},
      {"connection list not tokens", "GET / HTTP/1.1\r\nConnection: a b\r\n\r\n",
       Status::kBadRequest, ""},

      {"length over the limit", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n",
       Status::kBodyTooLarge, ""},
      {"chunks over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" +
           std::string(0x80000, 'a') + "\r\n80001\r\n",
       Status::kBodyTooLarge, ""},
      {"head over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       Status::kHeadTooLarge, ""},
      {"unfinished head at the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(8200, 'a'),
       Status::kHeadTooLarge, ""},
  };
  return cases;
}

TEST(RequestParserTest, Cases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Outcome o = Feed(c.in, {});
    // The description is printed on a mismatch, so a request accepted by mistake shows what was
    // read from it.
    EXPECT_EQ(o.status, c.status) << Describe(o);
    if (c.status == Status::kDone) {
      EXPECT_EQ(Describe(o), c.want);
    }
  }
}

// However the bytes arrive, the outcome is the same: every cut in two, and
// one byte at a time.
TEST(RequestParserTest, ArrivalInPiecesChangesNothing) {
  for (const Case& c : Cases()) {
    // Each cut parses the whole input again, so the cost grows with the square of the length. This
    // leaves out the inputs built to go over a limit with thousands of bytes.
    if (c.in.size() > 4096) {
      continue;
    }
    SCOPED_TRACE(c.name);
    // Holds the used count even for a refusal, so the pieces must lead to the same status after
    // the same number of consumed bytes.
    const std::string whole = Describe(Feed(c.in, {}));
    // Both ends are included: a cut at 0 starts with an empty call, and a cut at the full size
    // adds an empty piece at the end.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      ASSERT_EQ(Describe(Feed(c.in, {cut})), whole) << "cut at " << cut;
    }
    std::vector<size_t> every;
    // Starts at 1 and stops before the size, because Feed adds the end itself; each piece is then
    // exactly one byte.
    for (size_t i = 1; i < c.in.size(); ++i) {
      every.push_back(i);
    }
    ASSERT_EQ(Describe(Feed(c.in, every)), whole) << "one byte at a time";
  }
}

TEST(RequestParserTest, BodyRemainingFollowsTheDeclaredLength) {
  Request req;
  RequestParser p(&req, 1 << 20, 8192);
  // Ten bytes are declared and four have arrived, which leaves the 6 expected below.
  std::string in = "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123";
  size_t used = 0;
  ASSERT_EQ(p.Put(in, &used), Status::kNeedMore);
  // Body bytes are consumed as they come, so nothing is left over and the second call is given
  // only new bytes.
  EXPECT_EQ(used, in.size());
  EXPECT_TRUE(p.head_done());
  EXPECT_FALSE(p.done());
  EXPECT_EQ(p.body_remaining(), 6u);
  ASSERT_EQ(p.Put("456789GET", &used), Status::kDone);
  // Only the six missing bytes are taken; "GET" belongs to the next request and stays with the
  // caller.
  EXPECT_EQ(used, 6u);
  EXPECT_EQ(p.body_remaining(), 0u);
  EXPECT_EQ(req.body, "0123456789");
}

// Beast's parser as the reference for what both accept. Where they differ,
// ours is the stricter by design: a request coding that does not end in
// chunked or is not a plain token, an empty coding list, trailer fields
// (which Beast merges into the head), and keep-alive after an HTTP/1.0
// request with a transfer coding.
Outcome Reference(std::string_view in) {
  namespace bh = boost::beast::http;
  Outcome out;
  bh::request_parser<bh::string_body> p;
  // The same limits as Feed's defaults, so that both parsers are held to the same sizes.
  p.body_limit(1 << 20);
  p.header_limit(8192);
  // The head first, so trailer fields merged later are left out.
  boost::system::error_code ec;
  // Without eager, put returns after the head, which is the moment to copy its fields.
  size_t n = p.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (!ec && p.is_header_done()) {
    for (const auto& f : p.get()) {
      out.req->headers.Add(std::string_view(f.name_string().data(), f.name_string().size()),
                           std::string_view(f.value().data(), f.value().size()));
    }
    if (!p.is_done()) {
      // Makes the one call below run through the body to the end of the request, instead of
      // returning after each part.
      p.eager(true);
      n += p.put(boost::asio::buffer(in.data() + n, in.size() - n), ec);
    }
  }
  // Besides an explicit need_more, Beast can return with no error and the request unfinished; both
  // mean that more input is needed.
  if (ec == bh::error::need_more || (!ec && !p.is_done())) {
    out.status = Status::kNeedMore;
    return out;
  }
  if (ec) {
    // Errors other than the two limits count as a bad request, matching the three ways our parser
    // refuses.
    out.status = ec == bh::error::body_limit     ? Status::kBodyTooLarge
                 : ec == bh::error::header_limit ? Status::kHeadTooLarge
                                                 : Status::kBadRequest;
    return out;
  }
  out.status = Status::kDone;
  out.used = n;
  const auto& m = p.get();
  out.req->method = std::string(m.method_string());
  out.req->target = std::string(m.target());
  out.req->version = m.version();
  out.req->body = m.body();
  // Ours also closes after an HTTP/1.0 request with a transfer coding.
  out.keep_alive = p.keep_alive() && !(m.version() == 10 && p.chunked());
  return out;
}

// Path and query are left out because Reference does not fill them. The used count appears only
// for a complete request, so two refusals compare equal when their statuses do, wherever each
// parser stopped.
std::string Comparable(const Outcome& o) {
  std::string s = std::to_string(static_cast<int>(o.status));
  if (o.status == Status::kDone) {
    s += " used=" + std::to_string(o.used) + " " + o.req->method + " " + o.req->target + " v" +
         std::to_string(o.req->version) + (o.keep_alive ? " ka" : " close");
    for (const auto& [k, v] : o.req->headers) {
      s.append(" [").append(k).append("=").append(v).append("]");
    }
    s += " body=" + o.req->body;
  }
  return s;
}

// Looks for the name anywhere in the bytes, in any case. A mutation that damages the name makes
// this false, and the request is then compared in full.
bool WhereWeAreStricter(std::string_view in) {
  std::string lower(in);
  for (char& c : lower) {
    // tolower is defined only for unsigned char values and EOF, and the mutations put in bytes
    // above 0x7f.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lower.find("transfer-encoding") != std::string::npos;
}

// Mutations of the accepted cases (bytes replaced, inserted, removed, from
// the bytes that matter to framing): wherever Beast and ours both complete
// they agree on every field and the body, and neither accepts what the other
// refuses, outside the codings where ours is stricter.
TEST(RequestParserTest, AgreesWithBeastOnMutatedRequests) {
  // The fixed seed gives the same mutations on every run, so a failure can be repeated.
  std::mt19937 rng(20261220);
  const std::string alphabet = std::string("\r\n :\t,;0159aAzZ\"\\\x7f\x80\xff", 21) + '\0';
  int both_done = 0;
  for (const Case& c : Cases()) {
    // Starting from requests that parse keeps most of the structure intact, so the edits reach the
    // later stages of both parsers. Thirteen accepted cases with 2000 rounds each give 26000
    // inputs.
    if (c.status != Status::kDone) {
      continue;
    }
    for (int round = 0; round < 2000; ++round) {
      std::string in = c.in;
      // One to three edits; later ones work on the result of earlier ones, so they can overlap.
      int edits = 1 + static_cast<int>(rng() % 3);
      // The check for an empty string protects the modulo by in.size() below, as an edit may
      // remove a byte.
      for (int e = 0; e < edits && !in.empty(); ++e) {
        size_t at = rng() % in.size();
        char b = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0:
            in[at] = b;
            break;
          case 1:
            // Inserts in front of the chosen byte, so this edit never adds anything at the very
            // end.
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), b);
            break;
          default:
            in.erase(at, 1);
        }
      }
      Outcome ours = Feed(in, {});
      Outcome ref = Reference(in);
      if (ours.status == Status::kDone && ref.status == Status::kDone) {
        // Counted before the skips below, so it shows how often the two really completed together.
        ++both_done;
      }
      // Excuses only a refusal on our side. If ours completes a request with a transfer coding,
      // Beast must complete it with the same result.
      if (WhereWeAreStricter(in) && ours.status == Status::kBadRequest) {
        continue;
      }
      if (ours.status == Status::kNeedMore || ref.status == Status::kNeedMore) {
        // Beast refuses some heads line by line before they are complete;
        // ours waits for the end of the head. Both end the same once it comes.
        continue;
      }
      // Compares refusals too: both must give the same status, so a request too large for one and
      // malformed for the other fails here. PrintToString escapes control bytes, which keeps the
      // failing input readable.
      ASSERT_EQ(Comparable(ours), Comparable(ref))
          << c.name << " mutated: " << testing::PrintToString(in);
    }
  }
  // Without this the test could pass with every round skipped or refused and no completed request
  // ever compared.
  EXPECT_GT(both_done, 100);
}

}  // namespace
}  // namespace ostrane::platform::http::detail
