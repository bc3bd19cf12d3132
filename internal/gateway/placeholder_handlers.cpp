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

void Server::handleChatCompletions(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleEmbeddings(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleV1Models(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleV1ModelDelete(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleV1Pull(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleV1Run(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleV1Generate(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleNativeModels(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleNativeStatus(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleNativeBenchmark(ResponseWriter& w, Request&) { notImplemented(w); }
void Server::handleNativeUnload(ResponseWriter& w, Request&) { notImplemented(w); }

}  // namespace tw::gateway
