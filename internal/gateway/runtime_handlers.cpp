// The runtime control endpoints: "/api/status", "/api/benchmark" and "/api/unload". None checks
// the method or reads the body; parameters come from the query string (first value, an empty
// value counting as not given).

#include <string>
#include <utility>

#include "internal/gateway/errors.h"
#include "internal/gateway/handlers.h"
#include "pkg/types/json_records.h"

namespace tw::gateway {
namespace {

constexpr std::string_view kDefaultBenchmarkModel = "tarnwick-llama3";
constexpr std::string_view kUnloadedBody =
    R"({"status":"success","message":"model unloaded from VRAM"})";

template <class T>
Reply recordLine(const T& record) {
  types::JsonWriter jw(types::JsonForm::kLine);
  types::Write(jw, record);
  return JsonReply(200, jw.Finish());
}

}  // namespace

Response handleNativeStatus(Request& r, StatusSources s) {
  // No resident model is reported as null, not as an empty list.
  auto reply = [](types::SystemStatus status) {
    if (status.ActiveModels && status.ActiveModels->empty()) status.ActiveModels.reset();
    return recordLine(status);
  };
  // Answered on the I/O thread while the inspector's GPU list is fresh.
  if (auto status = s.inspector.TryGetSystemStatus(s.sched.GetLoadedModels(), 0,
                                                   s.engine.TotalInferences())) {
    return reply(std::move(*status));
  }
  return afterProbe(r, s.inspector, [s, reply] {
    return reply(
        s.inspector.GetSystemStatus(s.sched.GetLoadedModels(), 0, s.engine.TotalInferences()));
  });
}

Response handleNativeBenchmark(Request& r, evaluation::BenchmarkRunner& evaluator,
                               storage::ModelStore& store) {
  std::string model = r.Query("model");
  if (model.empty()) model = kDefaultBenchmarkModel;
  return Deferred{Lane::kGeneral, [&evaluator, &store, model, ctx = r.ctx]() -> Response {
                    auto result = evaluator.RunBenchmark(ctx, model, {}, 1);
                    if (!result)
                      return writeAPIError(ApiError::kBenchmark, result.error().message());
                    // Recorded only under the exact name (an alias records nothing); never fails
                    // the request.
                    (void)store.AddBenchmarkResult(model, *result);
                    return recordLine(*result);
                  }};
}

Response handleNativeUnload(Request& r, scheduler::GPUScheduler& sched) {
  if (auto unloaded = sched.UnloadModel(r.Query("model")); !unloaded) {
    return writeAPIError(ApiError::kUnload, unloaded.error().message());
  }
  return JsonReply(200, std::string(kUnloadedBody));
}

}  // namespace tw::gateway
