// The SSE relay rules over in-memory lines; the end-to-end relay over a
// real body is in openai_test.cc.

#include "internal/provider/openai/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/apierror/errors.h"
#include "internal/provider/testing/run.h"
#include "platform/http/testing.h"

namespace ostrane::provider::openai {
namespace {

// A line source over fixed lines that fails with `err` after the last one
// (when set), and counts how many lines were taken.
class FakeLines {
 public:
  // An empty `err` means the source ends cleanly, so a failure without a text cannot be expressed
  // here.
  FakeLines(std::vector<std::string> lines, std::string err = "")
      : lines_(std::move(lines)), fail_(std::move(err)) {}

  // Never suspends. After the last line it returns false on every call without moving `taken_`,
  // and only then is a configured failure put into `err_`. The relay reads err() after a false
  // result, so an untouched `err_` counts as a clean end.
  Task<bool> Next() {
    if (taken_ == lines_.size()) {
      if (!fail_.empty()) {
        err_ = Error(fail_);
      }
      co_return false;
    }
    co_return TakeNow();
  }
  std::string_view line() const { return line_; }
  const Error& err() const { return err_; }
  size_t taken() const { return taken_; }

 protected:
  // The next line at once; false after the last.
  bool TakeNow() {
    if (taken_ == lines_.size()) {
      return false;
    }
    // The view points into `lines_`, which is not changed after construction, so it stays valid
    // while this object lives and stays put. The count goes up before the relay handles the line,
    // so taken() includes the line that ended a relay.
    line_ = lines_[taken_++];
    return true;
  }

 private:
  std::vector<std::string> lines_;
  std::string fail_;
  // Both the index of the next line and the number of lines handed out.
  size_t taken_ = 0;
  std::string_view line_;
  Error err_;
};

TEST(PipeLinesTest, RelaysEveryNonEmptyLineAsItsOwnEvent) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string read_error;
    std::string want_body;
    std::string want_error;  // empty: success
    // Shows where reading stopped: with [DONE] as the second of three lines it is 2, so the third
    // was never asked for.
    size_t want_taken;
  };
  // "data:[DONE]" is ordinary because the marker is compared with its blank and only outer white
  // space is trimmed. The error check, in contrast, skips blanks around the brace but needs
  // "error" as the first key, so a chunk starting with "id" passes through.
  const Case cases[] = {
      {"blank separators replaced, other lines kept as they are",
       {"event: x", "data: {\"a\":1}", "", "", ": comment", "data:no-blank"},
       "",
       "event: x\n\ndata: {\"a\":1}\n\n: comment\n\ndata:no-blank\n\n",
       "",
       6},
      {"stops at [DONE] and reads no further",
       {"data: 1", "data: [DONE]", "data: after"},
       "",
       "data: 1\n\ndata: [DONE]\n\n",
       "",
       2},
      {"[DONE] between blanks is relayed as received and ends the relay",
       {"  data: [DONE]\t", "data: after"},
       "",
       "  data: [DONE]\t\n\n",
       "",
       1},
      {"[DONE] without the blank is an ordinary line",
       {"data:[DONE]", "data: x"},
       "",
       "data:[DONE]\n\ndata: x\n\n",
       "",
       2},
      {"a clean end without [DONE] is success", {"data: 1"}, "", "data: 1\n\n", "", 1},
      {"an error event ends the relay and is not relayed",
       {"data: 1",
        R"(data: {"error":{"message":"overloaded","type":"server_error","code":"busy"}})",
        "data: [DONE]"},
       "",
       "data: 1\n\n",
       "overloaded",
       2},
      {"an error event without details, blanks inside",
       {"data:  { \"error\" : null}"},
       "",
       "",
       "upstream stream error",
       1},
      {"a chunk mentioning error is an ordinary line",
       {R"(data: {"id":"x","error":1})", "data: [DONE]"},
       "",
       "data: {\"id\":\"x\",\"error\":1}\n\ndata: [DONE]\n\n",
       "",
       2},
      {"a read error after some lines",
       {"data: 1"},
       "bufio.Scanner: token too long",
       "data: 1\n\n",
       "reading SSE body: bufio.Scanner: token too long",
       1},
  };
  for (const Case& c : cases) {
    FakeLines lines(c.lines, c.read_error);
    platform::http::ResponseRecorder w;
    testing::Loop loop;
    // The relay keeps references to `lines` and `w`, so both must outlive the run.
    Error err = loop.Run(PipeLines(lines, w));
    EXPECT_EQ(err.message(), c.want_error) << c.name;
    EXPECT_EQ(w.body(), c.want_body) << c.name;
    EXPECT_EQ(lines.taken(), c.want_taken) << c.name;
  }
}

TEST(PipeLinesTest, AnErrorEventBecomesTheClientFacingError) {
  FakeLines lines(
      {R"(data: {"error":{"message":"overloaded","type":"server_error","code":"busy"}})"}, "");
  platform::http::ResponseRecorder w;
  testing::Loop loop;
  Error err = loop.Run(PipeLines(lines, w));
  const apierror::APIError* api = apierror::AsAPIError(err);
  // Stops the test here when the error carries no APIError, since the checks below dereference the
  // pointer.
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Message, "overloaded");
  EXPECT_EQ(api->Type, "server_error");
  EXPECT_EQ(api->Code, "busy");
  EXPECT_EQ(api->HTTPStatus, 502);
}

// The flush count follows from the loop: "data: 1" is flushed before the empty line is awaited,
// the empty line leaves nothing pending, "data: 2" is flushed before [DONE] is awaited, and [DONE]
// returns without a flush, which makes 2.
TEST(PipeLinesTest, FlushesAfterEveryEventButLeavesTheEndMarkerToTheAnswersEnd) {
  FakeLines lines({"data: 1", "", "data: 2", "data: [DONE]"});
  platform::http::ResponseRecorder w;
  testing::Loop loop;
  EXPECT_TRUE(loop.Run(PipeLines(lines, w)).ok());
  EXPECT_EQ(w.flushes(), 2);
  EXPECT_EQ(w.body(), "data: 1\n\ndata: 2\n\ndata: [DONE]\n\n");
}

// A source that reports which lines arrived together with the one before.
class BatchedLines : public FakeLines {
 public:
  // `buffered` runs parallel to `lines`; a line beyond its end counts as not yet in memory.
  BatchedLines(std::vector<std::string> lines, std::vector<bool> buffered)
      : FakeLines(std::move(lines)), buffered_(std::move(buffered)) {}
  // taken() is the index of the line about to be handed out. The bound is tested before the flag
  // is read, and TakeNow comes last because it advances the source. When this returns false
  // nothing has moved, so the relay can flush and then get the same line from Next().
  bool TryNext() { return taken() < buffered_.size() && buffered_[taken()] && TakeNow(); }

 private:
  std::vector<bool> buffered_;  // [i]: line i is already in memory
};

TEST(PipeLinesTest, EventsThatArrivedTogetherLeaveInOneFlush) {
  // Lines 0-2 arrive in one read, line 3 alone, then [DONE].
  BatchedLines lines({"data: 1", "", "data: 2", "data: 3", "data: [DONE]"},
                     {false, true, true, false, false});
  platform::http::ResponseRecorder w;
  testing::Loop loop;
  EXPECT_TRUE(loop.Run(PipeLines(lines, w)).ok());
  EXPECT_EQ(w.body(), "data: 1\n\ndata: 2\n\ndata: 3\n\ndata: [DONE]\n\n");
  // One flush before waiting for line 3, one before [DONE]; [DONE] goes with
  // the end of the answer.
  EXPECT_EQ(w.flushes(), 2);
}

TEST(PipeLinesTest, WriterFailures) {
  testing::Loop loop;
  {
    // The relay checks CanFlush() before its loop, so it fails without taking a line or writing
    // anything.
    FakeLines lines({"data: 1"});
    platform::http::ResponseRecorder w(/*can_flush=*/false);
    Error err = loop.Run(PipeLines(lines, w));
    EXPECT_EQ(err.message(), kErrNoFlush);
    EXPECT_EQ(lines.taken(), 0u);
    EXPECT_EQ(w.body(), "");
  }
  {
    FakeLines lines({"data: 1", "data: 2"});
    platform::http::ResponseRecorder w;
    w.BreakConnection();
    // Write() gives the relay no result to check, so the broken connection shows up at the flush
    // before the second line is awaited. That is why one line has been taken, not two.
    Error err = loop.Run(PipeLines(lines, w));
    EXPECT_EQ(err.message(), "writing SSE chunk: write: broken pipe");
    EXPECT_EQ(lines.taken(), 1u);
  }
}

TEST(TrimSpaceTest, AsciiAndUnicodeSpaces) {
  struct Case {
    std::string in;
    std::string want;
  };
  // White space inside the text stays. The letter case guards against trimming single bytes: its
  // last byte, a9, is also the last byte of the paragraph separator e2 80 a9, so only whole
  // sequences may be removed.
  const Case cases[] = {
      {" \t\r\n\v\fx y\f ", "x y"},
      {"\xc2\xa0x\xe2\x80\x83", "x"},      // no-break space, em space
      {"\xe3\x80\x80x\xe2\x80\xa9", "x"},  // ideographic space, paragraph separator
      {"\xc3\xa9", "\xc3\xa9"},            // a letter, not a space
      {"   ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace ostrane::provider::openai
