/*
 * Implements Error, a value with text, a kind, a native code, an optional tag, status and message,
 * and an optional shared cause. wrap and withCause put a new Error in front of a copy of the
 * cause. The query methods walk this chain from the outermost Error inward and return the first
 * value that is set, so an outer value hides an inner one. errnoError maps a few errno values to
 * kinds.
 */
#include "core/error.h"

#include <cerrno>
#include <cstring>

namespace drovelin {

Error::Error(std::string text, ErrorKind kind, long native)
    : text_(std::move(text)), kind_(kind), native_(native) {}

Error::Error(const ErrorTag& tag) : text_(tag.text), kind_(tag.kind), tag_(&tag) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text_;
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  Error e(std::move(text));
  // The cause is copied into shared storage, so copies of e share one unchanging cause.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::tagged(const ErrorTag& tag) const {
  Error e = *this;
  e.tag_ = &tag;
  // A kind that is already specific is kept; only Other takes the tag's kind.
  if (e.kind_ == ErrorKind::Other) e.kind_ = tag.kind;
  return e;
}

Error Error::withStatus(int status, std::string message) const {
  Error e = *this;
  e.status_ = status;
  e.hasMessage_ = true;
  e.message_ = std::move(message);
  return e;
}

int Error::status() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->status_ != 0) return e->status_;
  return 0;
}

const std::string& Error::message() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->hasMessage_) return e->message_;
  return message_;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ != ErrorKind::Other) return e->kind_;
  return ErrorKind::Other;
}

bool Error::is(const ErrorTag& tag) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->tag_ == &tag) return true;
  return false;
}

// Unlike kind(), this matches any link in the chain, even one whose kind an outer Error hides.
bool Error::is(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == kind) return true;
  return false;
}

Error errnoError(std::string_view what, int err) {
  ErrorKind kind = ErrorKind::Other;
  switch (err) {
    case ENOENT: case ENOTDIR: kind = ErrorKind::NotFound; break;
    case EACCES: case EPERM: kind = ErrorKind::Permission; break;
    case ETIMEDOUT: kind = ErrorKind::Timeout; break;
    case ECONNREFUSED: kind = ErrorKind::ConnectionRefused; break;
    case EINVAL: kind = ErrorKind::InvalidInput; break;
    default: break;
  }
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), kind, err);
}

}  // namespace drovelin
