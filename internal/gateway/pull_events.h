#pragma once
// What the pull routes share: the server-sent events of a pull, the registry of running and
// waiting pulls (for the cancel route), and the admission of a pull to a download slot.
//
// Events, each "data: <compact JSON>\n\n", keys in ascending order:
//   {"position":<n>,"status":"queued"}                           waiting for a download slot
//   {"downloaded":..,"percent":..,"status":"downloading weight shards","total":..}
//   {"bytes_per_second":..,"downloaded":..,"eta_seconds":..,"percent":..,
//    "status":"downloading weight shards","total":..}           a hub pull's progress
//   {"status":"converting to <TYPE>","tensors_done":..,"tensors_total":..}
//   {"message":"model pull complete","status":"success"}
//   {"error":"<why>","status":"error"}                           the last event of a failure
//   {"message":"the pulled file is not a model this server can run","status":"warning"}
//                                                                after the success of such a file

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/gateway/http.h"
#include "internal/gateway/streams.h"
#include "internal/gateway/worker_pool.h"
#include "internal/storage/download_limiter.h"
#include "internal/storage/model_store.h"

namespace tw::gateway {

std::string PullQueuedEvent(int64_t position);
// Today's progress event: "downloaded", "percent", "status", "total".
std::string PullProgressEvent(int64_t received, int64_t total);
// With the speed over the transfer so far (>= 0) and the time left (-1 when it cannot be told);
// a negative speed gives today's event.
std::string PullRateEvent(int64_t received, int64_t total, double bytesPerSecond,
                          int64_t etaSeconds);
std::string PullConvertingEvent(std::string_view type, size_t done, size_t total);
// The success event, or the error event of a failure.
std::string PullFinalEvent(const Status& done);
// Follows the success event of a pull whose file is neither GGUF nor any other model format.
std::string PullNotAModelEvent();

// The pulls that can be cancelled, by catalogue name, and the keep-alive of pull streams: a
// stream that sends nothing for the write timeout is ended by the connection, and a pull may
// wait in the queue, or for a stalled transfer, longer than that. Thread-safe.
class PullBoard {
 public:
  // The comment line ": keep-alive\n\n" (which event-stream readers skip) goes into every
  // watched stream that has nothing queued, once per `keepAliveInterval`.
  explicit PullBoard(std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(15))
      : interval_(keepAliveInterval) {}
  PullBoard(const PullBoard&) = delete;
  PullBoard& operator=(const PullBoard&) = delete;
  ~PullBoard();

  // Watches `queue` until it is closed or gone (the keep-alive thread starts with the first).
  void KeepAlive(const std::shared_ptr<PieceQueue>& queue);

  // Registers `cancel` for `name`; false when a pull of that name is already registered.
  bool Add(const std::string& name, std::function<void()> cancel);
  void Remove(const std::string& name);
  // Runs the cancel of `name`'s pull; false when there is none.
  bool Cancel(const std::string& name);

 private:
  void keepAliveLoop();

  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::map<std::string, std::function<void()>, std::less<>> cancels_;
  std::vector<std::weak_ptr<PieceQueue>> watched_;  // guarded by mu_
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mu_
  std::thread keepAlive_;  // started by the first KeepAlive
};

// Admits a pull that streams into `queue`: when a download slot is free, `job` runs with it on the
// general lane at once; otherwise the "queued" event goes into the queue and `job` runs when a
// slot comes. The ticket's position is -1 when refused (no slots at
// all, or the waiting room is full); nothing was sent then. The job gets nothing instead of a
// slot when it was withdrawn while waiting; it runs on the general lane either way.
using PullJob = std::function<void(std::optional<storage::DownloadLimiter::Slot>)>;
storage::DownloadLimiter::Ticket AdmitPull(storage::DownloadLimiter& limiter, WorkerPools& pools,
                                           const std::shared_ptr<PieceQueue>& queue, PullJob job);

// Whether a pull body asks the hub: "repo", or a "name" or "url" written
// "hf.co/<org>/<repo>[:<type>]".
bool IsHubPullBody(std::string_view body);

// A pull from the hub (body fields "name", "repo", "revision", "file", "quantization"): 400 for
// a bad reference or a repository that cannot be converted (before any weight is fetched), 404
// for a repository the hub does not have, 403 when the hub refuses access, 502 when the hub
// cannot be asked, 409 while a pull of the same catalogue name runs, 503 when the waiting room
// is full; otherwise the event stream.
Response handleHubPull(Request& r, storage::ModelStore& store, WorkerPools& pools,
                       PullBoard& board);

}  // namespace tw::gateway
