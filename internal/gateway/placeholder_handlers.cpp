// TEMPORARY: the API handlers that are not built yet. Each answers 501 with the error reply
// "not implemented"/"NotImplemented" (behind the middleware, like the real handler will be).
// To build one, move its definition into its own file and delete it here.

#include "internal/gateway/server.h"

namespace tw::gateway {

namespace {
void notImplemented(ResponseWriter& w) {
  writeAPIError(w, 501, "not implemented", "NotImplemented");
}
}  // namespace

}  // namespace tw::gateway
