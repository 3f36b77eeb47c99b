// Error values used across the launcher: a text for people, an optional wrapped cause, a kind
// that callers test, and an optional shared identity (an ErrorTag) for specific errors that
// several layers must recognise. Failures travel as std::expected<T, Error>; nothing is thrown.
//
// Thread use: plain values; copies are cheap (the cause is shared and immutable).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace drovelin {

// Broad kinds of failure, for callers that react by category rather than by a specific error.
enum class ErrorKind {
  Other,
  NotFound,           // a file, folder, key or record does not exist
  Permission,         // the system refused access
  InvalidInput,       // bad data from a user, a file or a peer
  Timeout,            // a time limit passed
  Canceled,           // the operation was stopped on purpose
  ConnectionRefused,  // nobody listens at the address
  Network,            // any other transport failure
  Closed,             // the object or connection was closed
  Unsupported,        // not available on this platform or in this build
};

// A shared error identity ("sentinel"): define one per specific error as a constant and test
// with Error::is(tag). Its text is the error's text when it is used on its own.
struct ErrorTag {
  std::string_view text;
  ErrorKind kind = ErrorKind::Other;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, long native = 0);
  Error(const ErrorTag& tag);  // NOLINT: implicit on purpose, `return kSomeError;`

  // "prefix: cause" with the cause kept for is()/kind(); prefix is the context of this layer.
  static Error wrap(std::string_view prefix, const Error& cause);
  // A new text that still carries `cause` as its cause (the text normally names it already).
  static Error withCause(std::string text, const Error& cause);
  // Marks an error with a tag while keeping its own text.
  Error tagged(const ErrorTag& tag) const;
  // Attaches a status code (for example an HTTP status) and the peer's own short message.
  Error withStatus(int status, std::string message) const;
  // Attaches a short message of the peer's own (a kick reason, say) without a status.
  Error withMessage(std::string message) const { return withStatus(0, std::move(message)); }

  const std::string& text() const { return text_; }
  // The first kind other than Other along the chain of causes.
  ErrorKind kind() const;
  long native() const { return native_; }
  const Error* cause() const { return cause_.get(); }
  // True when this error or any cause carries `tag`.
  bool is(const ErrorTag& tag) const;
  bool is(ErrorKind kind) const;
  // The status and message attached along the chain (0 and empty when none); the message is
  // that of the first error in the chain that has one.
  int status() const;
  const std::string& message() const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  long native_ = 0;
  const ErrorTag* tag_ = nullptr;
  int status_ = 0;
  bool hasMessage_ = false;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Outcome = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Outcome ok() { return {}; }

// Error for a failed system call: "what: <system message>" with the kind derived from errno.
Error errnoError(std::string_view what, int err);

}  // namespace drovelin
