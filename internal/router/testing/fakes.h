#pragma once
// Test doubles for code that sits on top of provider adapters: a scripted
// adapter, a routing engine and a flag store, plus a reader for captured log
// lines. Header-only; for tests.

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/apierror/errors.h"
#include "internal/flags/flags.h"
#include "internal/provider/provider.h"
#include "internal/routing/engine.h"
#include "platform/http/testing.h"
#include "platform/log/log.h"

namespace ostrane::router::fakes {

using platform::http::ResponseWriter;
using platform::http::Task;
using provider::ChatRequest;
using provider::ChatResponse;

// Runs an awaitable to completion and returns its value.
template <class T>
T Await(Task<T> task) {
  std::optional<T> out;
  platform::http::RunTask([](Task<T> t, std::optional<T>& o) -> Task<void> {
    o.emplace(co_await std::move(t));
  }(std::move(task), out));
  return std::move(*out);
}

inline ChatResponse Answer(std::string id, std::string content, int64_t total_tokens = 7) {
  ChatResponse r;
  r.ID = std::move(id);
  r.Object = "chat.completion";
  r.Created = 1700000000;
  r.Model = "gpt-4o-mini";
  r.Choices.push_back({0, {"assistant", std::move(content)}, "stop"});
  r.Usage = {3, total_tokens - 3, total_tokens};
  return r;
}

// An adapter whose outcomes the test sets. By default Send answers
// "hello from <name>" and Stream writes two events and succeeds.
class FakeAdapter : public provider::Adapter {
 public:
  explicit FakeAdapter(std::string name)
      : events{"data: {\"from\":\"" + name + "\"}", "data: [DONE]"}, name_(std::move(name)) {}

  // Send: the outcome for every call (a fresh one each time).
  std::function<Result<ChatResponse>(const ChatRequest&)> on_send;
  // Stream: events written one by one, each followed by a flush, then
  // stream_err is returned. after_events runs between the two.
  std::vector<std::string> events;
  Error stream_err;
  std::function<Task<Error>(Context&)> after_events;
  Error health_err;
  Error validate_err;

  int send_calls = 0;
  int stream_calls = 0;
  int validate_calls = 0;
  std::vector<std::string> models_seen;

  void FailWith(const Error& err) {
    on_send = [err](const ChatRequest&) -> Result<ChatResponse> { return err; };
    stream_err = err;
    events.clear();
  }

  Task<Error> HealthCheck(Context&) override { co_return health_err; }

  Task<Result<ChatResponse>> Send(Context&, ChatRequest& req) override {
    send_calls++;
    models_seen.push_back(req.Model);
    if (on_send) {
      co_return on_send(req);
    }
    co_return Answer("resp-" + name_, "hello from " + name_);
  }

  Task<Error> Stream(Context& ctx, ChatRequest& req, ResponseWriter& w) override {
    stream_calls++;
    models_seen.push_back(req.Model);
    req.Stream = true;
    if (!w.CanFlush()) {
      co_return Error(std::string(provider::kErrNoFlush));
    }
    for (const auto& e : events) {
      w.Write(e);
      w.Write("\n\n");
      if (Error err = co_await w.Flush(); !err.ok()) {
        co_return Error::Wrap("writing SSE chunk: ", err);
      }
    }
    if (after_events) {
      if (Error err = co_await after_events(ctx); !err.ok()) {
        co_return err;
      }
    }
    co_return stream_err;
  }

  // validate_err when set, else the check every adapter does.
  Error Validate(const ChatRequest& req) override {
    validate_calls++;
    if (!validate_err.ok()) {
      return validate_err;
    }
    return provider::ValidateRequest(req);
  }

 private:
  std::string name_;
};

class FakeEngine : public routing::Engine {
 public:
  Result<std::optional<routing::Action>> result = std::optional<routing::Action>();
  int calls = 0;
  routing::RoutingContext last;

  void Match(std::string provider, std::vector<std::string> fallbacks = {}) {
    result = std::optional<routing::Action>(
        routing::Action{std::move(provider), "", std::move(fallbacks)});
  }

  Task<Result<std::optional<routing::Action>>> Evaluate(
      Context&, const routing::RoutingContext& rc) override {
    calls++;
    last = rc;
    co_return result;
  }
};

// Answers IsEnabled with `enabled` (or `err` when set); records what was asked.
class FakeFlagStore : public flags::FlagStore {
 public:
  bool enabled = true;
  Error err;
  std::vector<std::pair<std::string, std::string>> asked;  // tenant, name

  Task<Error> Delete(Context&, std::string, std::string) override { co_return Error("not used"); }
  Task<Result<flags::FeatureFlag>> Get(Context&, std::string, std::string) override {
    co_return Error("not used");
  }
  Task<Result<bool>> IsEnabled(Context&, std::string tenant, std::string name) override {
    asked.emplace_back(std::move(tenant), std::move(name));
    if (!err.ok()) {
      co_return err;
    }
    co_return enabled;
  }
  Task<Result<std::vector<flags::FeatureFlag>>> List(Context&, std::string) override {
    co_return Error("not used");
  }
  Task<Result<flags::FeatureFlag>> Set(Context&, std::string, std::string, bool) override {
    co_return Error("not used");
  }
};

// Captured JSON log lines.
class LogCapture {
 public:
  LogCapture()
      : logger_(platform::log::Level::kDebug, platform::log::Format::kJSON, sink_.sink()) {}

  platform::log::Logger& logger() { return logger_; }

  // Every line whose "msg" is `msg`, parsed.
  std::vector<boost::json::object> With(std::string_view msg) const {
    std::vector<boost::json::object> out;
    for (const auto& line : sink_.Lines()) {
      boost::json::value v = boost::json::parse(line);
      if (v.is_object() && v.as_object().contains("msg") && v.at("msg").as_string() == msg) {
        out.push_back(v.as_object());
      }
    }
    return out;
  }
  size_t Count(std::string_view msg) const { return With(msg).size(); }
  std::vector<std::string> Lines() const { return sink_.Lines(); }

 private:
  platform::log::CapturingSink sink_;
  platform::log::Logger logger_;
};

// The string field `key` of a log line, or "<absent>".
inline std::string FieldOf(const boost::json::object& line, std::string_view key) {
  auto it = line.find(key);
  if (it == line.end()) {
    return "<absent>";
  }
  if (it->value().is_string()) {
    return std::string(it->value().as_string());
  }
  return boost::json::serialize(it->value());
}

}  // namespace ostrane::router::fakes
