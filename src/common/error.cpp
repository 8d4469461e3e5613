/*
 * Builds error values of the different kinds and answers questions about a chain of them. Wrap and
 * WithCause copy the current error to the heap and link the copy as the cause of a new plain
 * error; Is, FindRpc, HasRpcCode and FindOsError walk those links from the outermost error
 * inwards.
 */
#include "common/error.hpp"

#include <cstring>

namespace quornale {

Error Error::Plain(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::Os(int err, std::string_view context) {
  Error e;
  e.kind_ = ErrorKind::Os;
  e.errno_ = err;
  std::string text = std::strerror(err);
  e.message_ = context.empty() ? text : std::string(context) + ": " + text;
  return e;
}

Error Error::Cancelled() {
  Error e;
  e.kind_ = ErrorKind::Cancelled;
  e.message_ = "context canceled";
  return e;
}

Error Error::DeadlineExceeded() {
  Error e;
  e.kind_ = ErrorKind::DeadlineExceeded;
  e.message_ = "context deadline exceeded";
  return e;
}

Error Error::Rpc(std::string code, std::string message) {
  Error e;
  e.kind_ = ErrorKind::Rpc;
  e.code_ = std::move(code);
  e.message_ = std::move(message);
  return e;
}

Error Error::Wrap(std::string_view prefix) const {
  Error e;
  // Uses Text() and not message_, so an Rpc error's code survives: prefix "send" over code "busy"
  // and message "later" gives "send: busy: later".
  e.message_ = std::string(prefix) + ": " + Text();
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::WithCause(std::string message) const {
  Error e;
  e.message_ = std::move(message);
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

std::string Error::Text() const {
  if (kind_ == ErrorKind::Rpc) return code_ + ": " + message_;
  return message_;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

const Error* Error::FindRpc() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // The pointer is into this error or its chain, so it is valid only while they live.
    if (e->kind_ == ErrorKind::Rpc) return e;
  }
  return nullptr;
}

bool Error::HasRpcCode(std::string_view code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Goes on past an Rpc error with another code, so a deeper one can still match.
    if (e->kind_ == ErrorKind::Rpc && e->code_ == code) return true;
  }
  return false;
}

int Error::FindOsError() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == ErrorKind::Os) return e->errno_;
  }
  return 0;
}

}  // namespace quornale
