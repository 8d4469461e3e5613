#pragma once
// Errors are values: every fallible operation returns Result<T> (std::expected). An Error can wrap
// another, so callers can ask whether a failure "is, or wraps" cancellation, a deadline or a
// protocol refusal with a given code.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quornale {

enum class ErrorKind {
  Plain,             // fixed English message
  Os,                // operating-system error (errno) with its text
  Cancelled,         // the operation's context was cancelled
  DeadlineExceeded,  // the operation's deadline passed
  Rpc,               // protocol refusal: code + message, shown to the user unchanged
};

class Error {
 public:
  Error() = default;

  static Error Plain(std::string message);
  // message is "<context>: <strerror(err)>" or just strerror when context is empty.
  static Error Os(int err, std::string_view context = {});
  static Error Cancelled();
  static Error DeadlineExceeded();
  static Error Rpc(std::string code, std::string message);

  // A new plain error "<prefix>: <this text>" that wraps this one.
  Error Wrap(std::string_view prefix) const;
  // A new error of the given message wrapping this one (text does not include the cause).
  Error WithCause(std::string message) const;

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }  // Rpc only
  int osError() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // "code: message" for protocol errors, the message otherwise.
  std::string Text() const;

  // "Is, or wraps" queries over the cause chain.
  bool Is(ErrorKind kind) const;
  bool IsCancelled() const { return Is(ErrorKind::Cancelled); }
  bool IsDeadlineExceeded() const { return Is(ErrorKind::DeadlineExceeded); }
  // The first protocol error in the chain, or nullptr.
  const Error* FindRpc() const;
  bool HasRpcCode(std::string_view code) const;
  // The first OS error number in the chain, or 0.
  int FindOsError() const;

 private:
  ErrorKind kind_ = ErrorKind::Plain;
  std::string message_;
  std::string code_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error::Plain(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected(std::move(err));
}
inline Status Ok() {
  return {};
}

}  // namespace quornale
