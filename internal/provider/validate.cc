/*
 * Rejects a chat request with an empty model or no messages; the model is checked first, so its
 * error wins.
 */
#include "internal/apierror/errors.h"
#include "internal/provider/provider.h"

namespace ostrane::provider {

Error ValidateRequest(const ChatRequest& req) {
  if (req.Model.empty()) {
    return apierror::NewBadRequestError("field 'model' is required");
  }
  if (req.Messages.empty()) {
    return apierror::NewBadRequestError("field 'messages' must not be empty");
  }
  return Error();
}

}  // namespace ostrane::provider
