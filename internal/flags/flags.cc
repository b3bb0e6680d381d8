/*
 * Defines the not-found error both flag stores return and writes a flag as one JSON object.
 */
#include "internal/flags/flags.h"

#include "platform/json/time.h"
#include "platform/json/writer.h"

namespace ostrane::flags {

const Error ErrNotFound = Error::Sentinel("feature flag not found");

void WriteFlagJSON(platform::json::Writer& w, const FeatureFlag& f) {
  namespace json = platform::json;
  w.BeginObject()
      .Field("ID", f.ID)
      .Field("TenantID", f.TenantID)
      .Field("Name", f.Name)
      .FieldBool("IsEnabled", f.IsEnabled)
      .Field("CreatedAt", json::FormatRFC3339(f.CreatedAt))
      .Field("UpdatedAt", json::FormatRFC3339(f.UpdatedAt))
      .EndObject();
}

void AppendFlagJSON(std::string& out, const FeatureFlag& f) {
  // The object is built in its own Writer and then appended, so text already in `out`, such as an
  // opening "[", stays.
  platform::json::Writer w;
  WriteFlagJSON(w, f);
  out.append(w.str());
}

}  // namespace ostrane::flags
