// "/v1/import": a model file sent as the request body, streamed to a temporary file in the model
// directory as it arrives (an upload, see http.h), then checked and published.

#include <memory>
#include <string>
#include <utility>

#include "internal/gateway/errors.h"
#include "internal/gateway/handlers.h"
#include "internal/gateway/middleware.h"
#include "pkg/types/json_records.h"
#include "pkg/types/json_writer.h"

namespace tw::gateway {
namespace {

// The sink of one import: the store's import in progress, or why it could not begin.
class ImportSink final : public BodySink {
 public:
  explicit ImportSink(Result<std::unique_ptr<storage::ModelImport>> import)
      : import_(std::move(import)) {}

  Status Write(std::string_view piece) override {
    if (!import_) return Fail(import_.error());
    return (*import_)->Write(piece);
  }

  Result<std::unique_ptr<storage::ModelImport>>& import() { return import_; }

 private:
  Result<std::unique_ptr<storage::ModelImport>> import_;
};

}  // namespace

UploadRouter ImportUploads(storage::ModelStore& store, const Middleware& middleware,
                           int64_t maxBytes) {
  return [&store, &middleware, maxBytes](const Request& head) -> std::optional<Upload> {
    // A request the route will refuse anyway keeps the usual body limit and no file is made.
    if (!middleware.KeyAccepted(head)) return std::nullopt;
    const std::string name = head.Query("name");
    if (name.empty() || !storage::ModelStem(name)) return std::nullopt;
    Upload up;
    up.maxBytes = maxBytes > 0 ? static_cast<uint64_t>(maxBytes) : ~uint64_t{0};
    up.sink = std::make_shared<ImportSink>(store.BeginImport(name, maxBytes));
    return up;
  };
}

Response handleV1Import(Request& r, storage::ModelStore& store) {
  if (r.method != "POST") return writeAPIError(ApiError::kInvalidMethod, "method not allowed");
  const std::string name = r.Query("name");
  if (name.empty()) return writeAPIError(ApiError::kInvalidPayload, "missing model name");
  if (auto stem = storage::ModelStem(name); !stem) {
    return writeAPIError(ApiError::kInvalidPayload, stem.error().message());
  }
  auto sink = std::dynamic_pointer_cast<ImportSink>(r.upload);
  if (sink == nullptr) {
    // Only a server without the upload route installed gets here with a valid name.
    return writeAPIError(ApiError::kInference, "imports are not accepted by this server");
  }
  if (!sink->import()) return writeAPIError(ApiError::kInference, sink->import().error().message());
  // Syncing, reading the header and saving the catalogue touch the disk: worker-pool work.
  return Deferred{Lane::kGeneral, [&store, sink]() -> Response {
                    auto entry = store.FinishImport(std::move(*sink->import()));
                    if (!entry) {
                      // What is wrong with the file is the client's to fix; anything else (the
                      // disk, the catalogue save) is the server's.
                      const std::string& why = entry.error().message();
                      const bool badFile =
                          why.starts_with("invalid model file: ") || why == storage::kNotAGGUFFile;
                      return badFile ? writeAPIError(ApiError::kInvalidPayload, why)
                                     : writeAPIError(ApiError::kInference, why);
                    }
                    types::JsonWriter jw(types::JsonForm::kLine);
                    types::Write(jw, **entry);
                    return JsonReply(200, jw.Finish());
                  }};
}

}  // namespace tw::gateway
