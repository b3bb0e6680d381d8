#include "internal/routing/store.h"

namespace ostrane::routing {

const Error ErrNotFound = Error::Sentinel("routing rule not found");

}  // namespace ostrane::routing
