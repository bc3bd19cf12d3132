/*
 * Keeps a reply in memory: the first status freezes the headers, and Write or Flush without one
 * implies 200, even after Disconnect.
 */
#include "internal/gateway/response_recorder.h"

namespace tw::gateway {

void ResponseRecorder::WriteHeader(int status) {
  if (code_ != 0) return;
  code_ = status;
  sent_ = pending_;
}

bool ResponseRecorder::Write(std::string_view data) {
  if (code_ == 0) WriteHeader(200);
  if (gone_) return false;
  body_.append(data);
  return true;
}

bool ResponseRecorder::Flush() {
  if (code_ == 0) WriteHeader(200);
  ++flushes_;
  return !gone_;
}

}  // namespace tw::gateway
