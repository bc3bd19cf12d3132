// The runtime control endpoints: "/api/status", "/api/benchmark" and "/api/unload". None checks
// the method or reads the body; parameters come from the query string (first value, an empty
// value counting as not given).

#include <string>
#include <utility>

#include "internal/gateway/server.h"
#include "pkg/types/json_records.h"

namespace tw::gateway {

namespace {

constexpr std::string_view kDefaultBenchmarkModel = "tarnwick-llama3";
constexpr std::string_view kUnloadedBody =
    R"({"status":"success","message":"model unloaded from VRAM"})";

template <class T>
void writeRecordLine(ResponseWriter& w, const T& record) {
  types::JsonWriter jw(types::JsonForm::kLine);
  types::Write(jw, record);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(jw.Finish());
}

}  // namespace

void Server::handleNativeStatus(ResponseWriter& w, Request& r) {
  types::SystemStatus status = inspector.GetSystemStatus(residentModels(), 0, inferenceTotal());
  // No resident model is reported as null, not as an empty list.
  if (status.ActiveModels && status.ActiveModels->empty()) status.ActiveModels.reset();
  writeRecordLine(w, status);
}

void Server::handleNativeBenchmark(ResponseWriter& w, Request& r) {
  std::string model = r.Query("model");
  if (model.empty()) model = kDefaultBenchmarkModel;
  auto result = evaluator.RunBenchmark(r.ctx, model, {}, 1);
  if (!result) {
    writeAPIError(w, 500, result.error().message(), "BenchmarkError");
    return;
  }
  // Recorded only under the exact name (an alias records nothing); never fails the request.
  (void)store.AddBenchmarkResult(model, *result);
  writeRecordLine(w, *result);
}

void Server::handleNativeUnload(ResponseWriter& w, Request& r) {
  const std::string model = r.Query("model");
  if (auto unloaded = sched.UnloadModel(model); !unloaded) {
    writeAPIError(w, 400, unloaded.error().message(), "UnloadError");
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(kUnloadedBody);
}

}  // namespace tw::gateway
