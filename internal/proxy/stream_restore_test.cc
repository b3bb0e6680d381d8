/*
 * Checks restoration at two levels: StreamRestorer on bare text pieces, and restoringWriter on
 * whole event streams captured by a recorder. The tables fix exactly what each piece or event
 * releases, so they catch text that is held too long as well as text restored wrongly. The split
 * tests compare only the joined output, using Depseudonymize on the uncut text as the reference.
 * Restore and Relay drive the code under test; Chunk, Held and Events build the expected bytes.
 */
#include "internal/proxy/stream_restore.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/http/testing.h"

namespace ostrane::proxy {
namespace {

// The longest key has 21 characters, and the cases below rely on it: an undecided prefix of 21 or
// more is no longer held.
const EntityMap kMap = {
    {"[PII:PERSON:1a2b3c4d]", "Marie Dupont"},
    {"[PII:EMAIL:00ff00ff]", "marie@exemple.fr"},
};

// The pieces pushed one by one, then flushed; each piece's release apart.
std::vector<std::string> Restore(const std::vector<std::string>& pieces) {
  // The result has one entry more than pieces, because the final flush is always added, even when
  // empty.
  StreamRestorer r(kMap);
  std::vector<std::string> out;
  for (const std::string& p : pieces) {
    std::string o;
    r.Push(p, o);
    out.push_back(o);
  }
  std::string tail;
  r.Flush(tail);
  out.push_back(tail);
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x;
  return s;
}

using V = std::vector<std::string>;

// The expected values pin down when text is released. "[PII:PERSON:1a2b3c4" has 19 characters and
// fits the grammar, so it waits until "]" rules it out. "[PII:PERSON:1A" is ruled out at the A and
// passes at once. "[PII:ORGANIZATION_NAME_LONG:" fits the grammar but, at 28 characters, is longer
// than any key.
TEST(StreamRestorerTest, Table) {
  struct Case {
    std::string name;
    V pieces;
    V want;  // per piece, then the final flush
  } cases[] = {
      {"whole token", {"Bonjour [PII:PERSON:1a2b3c4d] !"}, {"Bonjour Marie Dupont !", ""}},
      {"split in two", {"Bonjour [PII:PER", "SON:1a2b3c4d] !"}, {"Bonjour ", "Marie Dupont !", ""}},
      {"split in three", {"[PII", ":PERSON:1a2b", "3c4d]"}, {"", "", "Marie Dupont", ""}},
      {"back to back",
       {"[PII:PERSON:1a2b3c4d][PII:EM", "AIL:00ff00ff]"},
       {"Marie Dupont", "marie@exemple.fr", ""}},
      {"'[' that is no token", {"a [b", "] c"}, {"a [b", "] c", ""}},
      {"'[' at the end, then no token", {"liste [", "1, 2]"}, {"liste ", "[1, 2]", ""}},
      {"seven hex digits", {"[PII:PERSON:1a2b3c4", "]"}, {"", "[PII:PERSON:1a2b3c4]", ""}},
      {"upper-case hex", {"[PII:PERSON:1A", "2b3c4d]"}, {"[PII:PERSON:1A", "2b3c4d]", ""}},
      {"lower-case type", {"[PII:pe", "rson:1a2b3c4d]"}, {"[PII:pe", "rson:1a2b3c4d]", ""}},
      {"token not in the map",
       {"[PII:PERSON:ffff", "ffff] ok"},
       {"", "[PII:PERSON:ffffffff] ok", ""}},
      {"longer than any key is released",
       {"[PII:ORGANIZATION_NAME_LONG:"},
       {"[PII:ORGANIZATION_NAME_LONG:", ""}},
      {"held prefix at the end", {"voir [PII:PERSON:1a"}, {"voir ", "[PII:PERSON:1a"}},
      {"UTF-8 around",
       {"Élève « [PII:PERSON:", "1a2b3c4d] » à Montréal"},
       {"Élève « ", "Marie Dupont » à Montréal", ""}},
      {"empty pieces", {"", "[PII:EMAIL:00ff00ff]", ""}, {"", "marie@exemple.fr", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Restore(c.pieces), c.want);
  }
}

TEST(StreamRestorerTest, EverySplitEqualsTheWholeText) {
  // Besides known tokens, the text has adjacent tokens, an unknown one, a doubled bracket before a
  // token one digit short, and a token with no closing bracket.
  const std::string text =
      "Bonjour [PII:PERSON:1a2b3c4d], écrivez à [PII:EMAIL:00ff00ff][PII:PERSON:1a2b3c4d] "
      "[PII:PERSON:ffffffff] [[PII:EMAIL:00ff00f] «[PII:PERSON:1a2b3c4d»";
  const std::string want = Depseudonymize(text, &kMap);
  // Every cut into two and three pieces.
  for (size_t i = 0; i <= text.size(); ++i) {
    EXPECT_EQ(Joined(Restore({text.substr(0, i), text.substr(i)})), want) << i;
    // The middle piece grows by 3 bytes at a time from empty, which samples the second cut instead
    // of trying every pair.
    for (size_t j = i; j <= text.size(); j += 3) {
      ASSERT_EQ(Joined(Restore({text.substr(0, i), text.substr(i, j - i), text.substr(j)})), want)
          << i << "," << j;
    }
  }
  // One character per piece, then random cuts.
  V chars;
  for (char ch : text) chars.emplace_back(1, ch);
  EXPECT_EQ(Joined(Restore(chars)), want);
  // The fixed seed makes the random cuts the same in each run, so a failing n can be reproduced.
  std::mt19937 rng(7);
  for (int n = 0; n < 500; ++n) {
    V pieces;
    for (size_t p = 0; p < text.size();) {
      // Length 0 is allowed on purpose and yields empty pieces. A length past the end is clamped
      // by substr, and p then ends the loop.
      size_t len = std::uniform_int_distribution<size_t>(0, 12)(rng);
      pieces.push_back(text.substr(p, len));
      p += len;
    }
    ASSERT_EQ(Joined(Restore(pieces)), want) << n;
  }
}

// Both JSON arguments are inserted raw: contentJSON may be empty or hold any delta members, and
// finish needs its own quotes, as in "\"stop\"". The field order must match the one WriteHeld
// emits, because Held events are compared byte for byte.
std::string Chunk(int i, std::string_view contentJSON, std::string_view finish = "null") {
  return "data: "
         "{\"id\":\"c-1\",\"object\":\"chat.completion.chunk\",\"created\":17,\"model\":\"m\","
         "\"choices\":[{\"index\":" +
         std::to_string(i) + ",\"delta\":{" + std::string(contentJSON) +
         "},\"finish_reason\":" + std::string(finish) + "}]}";
}
std::string Held(int i, std::string_view text) {
  // The text is not escaped, so it must contain no quotes or backslashes.
  return Chunk(i, "\"content\":\"" + std::string(text) + "\"");
}

// Events through the writer, written as an adapter does (line, then a blank
// line, then a flush); returns what the client got.
std::string Relay(const V& lines, bool finish = true) {
  platform::http::ResponseRecorder w;
  // The lambda captures nothing and takes its data as parameters, since a coroutine's frame keeps
  // its parameters but not the captures of its closure. The references point to objects that live
  // in Relay.
  platform::http::RunTask([](const V& lines, bool finish,
                             platform::http::ResponseRecorder& w) -> platform::http::Task<void> {
    restoringWriter rw(w, kMap);
    for (const std::string& l : lines) {
      // The line arrives without its line feed, so the writer must keep it until the next write
      // completes it; the second line feed is the blank line that ends the event.
      rw.Write(l);
      rw.Write("\n\n");
      (void)co_await rw.Flush();
    }
    if (finish) {
      (void)co_await rw.Finish();
    }
  }(lines, finish, w));
  return w.body();
}

std::string Events(const V& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n\n";
  return s;
}

TEST(RestoringWriterTest, Table) {
  const std::string role = Chunk(0, R"("role":"assistant","content":"")");
  const std::string usage =
      R"(data: {"id":"c-1","object":"chat.completion.chunk","created":17,"model":"m","choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";
  // The pseudonym sits in tool call arguments, not in content. Its "[P" triggers the scan, yet the
  // event must come out unchanged.
  const std::string tools = Chunk(
      0,
      R"("tool_calls":[{"index":0,"function":{"name":"f","arguments":"{\"x\":\"[PII:PERSON:1a2b3c4d]\"}"}}])");
  // One output event is expected per input event, plus one for each Held chunk. An event whose
  // text is held completely still appears, with empty content. When the finishing chunk has
  // content itself, the leftover "[PII" is released inside that content and not in a chunk of its
  // own.
  struct Case {
    std::string name;
    V in;
    V want;
  } cases[] = {
      {"no content passes byte for byte",
       {role, tools, usage, ": keep-alive", "data: [DONE]"},
       {role, tools, usage, ": keep-alive", "data: [DONE]"}},
      {"a token split over two events, restored in the second",
       {role, Chunk(0, R"("content":"Bonjour [PII:PER")"),
        Chunk(0, R"("content":"SON:1a2b3c4d] !")"), Chunk(0, "", "\"stop\""), "data: [DONE]"},
       {role, Chunk(0, R"("content":"Bonjour ")"), Chunk(0, R"("content":"Marie Dupont !")"),
        Chunk(0, "", "\"stop\""), "data: [DONE]"}},
      {"held at finish_reason: flushed in its own chunk before it",
       {Chunk(0, R"("content":"voir [PII:PERSON:1a")"), Chunk(0, "", "\"stop\""), "data: [DONE]"},
       {Chunk(0, R"("content":"voir ")"), Held(0, "[PII:PERSON:1a"), Chunk(0, "", "\"stop\""),
        "data: [DONE]"}},
      {"held in the chunk that finishes: released in it",
       {Chunk(0, R"("content":"[PII:EMAIL:00ff")"),
        Chunk(0, R"("content":"00ff] [PII")", "\"stop\"")},
       {Chunk(0, R"("content":"")"), Chunk(0, R"("content":"marie@exemple.fr [PII")", "\"stop\"")}},
      {"held at [DONE]",
       {Chunk(0, R"("content":"x [PII:EM")"), "data: [DONE]"},
       {Chunk(0, R"("content":"x ")"), Held(0, "[PII:EM"), "data: [DONE]"}},
      {"escapes in the content are decoded and re-encoded",
       {Chunk(0, R"("content":"\u003c[PII:EMAIL:00ff00ff]\u003e \"ok\"")")},
       {Chunk(0, R"("content":"\u003cmarie@exemple.fr\u003e \"ok\"")")}},
      {"an escaped '[' opens a token too",
       {Chunk(0, R"("content":"\u005bPII:EMAIL:00ff00ff] [")"),
        Chunk(0, R"("content":"PII:PERSON:1a2b3c4d]")")},
       {Chunk(0, R"("content":"marie@exemple.fr ")"), Chunk(0, R"("content":"Marie Dupont")")}},
      {"two choices keep their own state",
       {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"[PII:PERSON:\"}},"
        "{\"index\":1,\"delta\":{\"content\":\"[PII:EMAIL:\"}}]}",
        "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"00ff00ff]\"}},"
        "{\"index\":0,\"delta\":{\"content\":\"1a2b3c4d]\"}}]}"},
       {"data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\"}},"
        "{\"index\":1,\"delta\":{\"content\":\"\"}}]}",
        "data: {\"choices\":[{\"index\":1,\"delta\":{\"content\":\"marie@exemple.fr\"}},"
        "{\"index\":0,\"delta\":{\"content\":\"Marie Dupont\"}}]}"}},
      {"not JSON passes",
       {"data: {oops [PII:PERSON:1a2b3c4d]"},
       {"data: {oops [PII:PERSON:1a2b3c4d]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Relay calls Finish here, so cases that end in [DONE] also show that Finish adds nothing
    // after it.
    EXPECT_EQ(Relay(c.in), Events(c.want));
  }
}

TEST(RestoringWriterTest, CutStreamFlushesAtFinish) {
  const V in = {Chunk(0, R"("content":"a [PII:PERSON:1a2b")")};
  // Without finish_reason, [DONE] or Finish, the held prefix does not reach the client; the next
  // line shows that Finish alone releases it.
  EXPECT_EQ(Relay(in, /*finish=*/false), Events({Chunk(0, R"("content":"a ")")}));
  EXPECT_EQ(Relay(in), Events({Chunk(0, R"("content":"a ")"), Held(0, "[PII:PERSON:1a2b")}));
}

TEST(RestoringWriterTest, OneCharacterPerEventRestoresLikeThePlainPath) {
  // The text is plain ASCII without quotes or backslashes, so each character is a valid JSON
  // string body by itself.
  const std::string text = "Bonjour [PII:PERSON:1a2b3c4d] et [PII:EMAIL:00ff00ff] !";
  V in;
  for (char ch : text) {
    in.push_back(Chunk(0, "\"content\":\"" + std::string(1, ch) + "\""));
  }
  in.push_back(Chunk(0, "", "\"stop\""));
  in.push_back("data: [DONE]");
  std::string got = Relay(in);
  // Put the deltas back together.
  std::string joined;
  for (size_t p = 0; (p = got.find("\"content\":\"", p)) != std::string::npos;) {
    // 11 is the length of "content":" with its quotes and colon, so p lands on the first character
    // of the value. Taking the next quote as the end works because no value here contains one.
    p += 11;
    size_t e = got.find('"', p);
    joined += got.substr(p, e - p);
  }
  EXPECT_EQ(joined, Depseudonymize(text, &kMap));
  // The finishing event must be followed directly by [DONE], with no extra chunk between them,
  // since nothing is held at that point.
  EXPECT_NE(got.find("\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrane::proxy
