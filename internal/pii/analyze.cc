/*
 * Serves the analyze route: decodes the body, asks the PII client for entities and writes the
 * result as JSON. Only a body that cannot be decoded gives an error answer; empty text, a null
 * client and a failed detection all give a 200 with the input text and an empty entity list.
 */
#include "internal/pii/analyze.h"

#include <utility>

#include "internal/apierror/errors.h"
#include "internal/pii/client.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace ostrane::pii {

namespace log = platform::log;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::Task;

namespace {

// {"anonymized":…,"entities":[{"type","start","end","confidence","layer"}…]}
void WriteAnswer(ResponseWriter& w, std::string_view anonymized, const std::vector<Entity>& ents) {
  platform::json::Writer j;
  j.BeginObject().Field("anonymized", anonymized).Key("entities").BeginArray();
  for (const Entity& e : ents) {
    j.BeginObject()
        .Field("type", e.EntityType)
        .FieldInt("start", e.Start)
        .FieldInt("end", e.End)
        .Key("confidence")
        .Float(e.Confidence)
        .Field("layer", e.DetectionLayer)
        .EndObject();
  }
  j.EndArray().EndObject().Finish();
  platform::http::WriteText(w, 200, "application/json", j.str());
}

}  // namespace

Result<std::string> DecodeTextRequest(std::string_view body) {
  auto obj = platform::json::ParseBody(body);
  if (!obj.ok()) {
    return obj.error();
  }
  std::string text;
  if (Error err = platform::json::GetString(*obj, "text", &text); !err.ok()) {
    return err;
  }
  return text;
}

Task<void> AnalyzeHandler::ServeHTTP(ResponseWriter& w, Request& r) const {
  Result<std::string> text = DecodeTextRequest(r.body);
  if (!text.ok()) {
    apierror::WriteError(w,
                         apierror::NewBadRequestError("invalid JSON: " + text.error().message()));
    co_return;
  }
  // WriteAnswer takes the list by reference; one shared empty vector serves both paths without a
  // result.
  static const std::vector<Entity> kNone;
  if (text->empty() || !client_) {
    WriteAnswer(w, *text, kNone);
    co_return;
  }
  // The tenant and request IDs are constants, so the service does not see the caller's own. `text`
  // lives in this coroutine's frame, which keeps the view valid while the call is suspended.
  Result<DetectResult> found =
      co_await client_->Detect(r.ctx, *text, "playground", "playground-analyze", true, false);
  // Reached only with a fail-closed client; a fail-open one logs its own warning and returns the
  // original text as a success.
  if (!found.ok()) {
    logger_.Warn("PII analyze failed", {log::Err(found.error())});
    WriteAnswer(w, *text, kNone);
    co_return;
  }
  WriteAnswer(w, found->AnonymizedText, found->Entities);
}

platform::http::Handler AnalyzeHandler::Route(std::shared_ptr<const AnalyzeHandler> h) {
  return [h = std::move(h)](Request& r, ResponseWriter& w) { return h->ServeHTTP(w, r); };
}

}  // namespace ostrane::pii
