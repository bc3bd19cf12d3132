#pragma once
// tw::Error: an error value with an optional wrapped cause.
//
// Errors are values. An operation that can fail returns std::expected<T, tw::Error>. Wrapping keeps
// the cause attached and prints "<context>: <cause text>".

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tw {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Returns an error reading "<context>: <cause>" that keeps `cause` attached.
  static Error Wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.message_);
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  // The full text, including the text of every wrapped cause.
  const std::string& message() const { return message_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace tw
