// printf-style formatting with the verbs the launcher's own texts are written in:
//   %v  the value in its natural form (errors: their text; durations: "1m0s")
//   %s  same as %v          %d  integer          %q  double-quoted, escaped string
//   %x  hex (integers and bytes of strings)     %f %g  floating point
//   %t  true/false          %w  an error, which errorf() also keeps as the cause
//   %%  a percent sign
// Flags, width and precision work as in printf ("%.1f", "%5d", "%-8s", "%08x").
// A verb without a value prints "%!v(MISSING)", so a mistake is visible in the text.
//
// Thread use: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"

namespace drovelin {

using Duration = std::chrono::nanoseconds;

class FmtArg {
 public:
  enum class Type { Int, Uint, Float, Bool, Str, Err, Dur };

  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FmtArg(T v) : type_(Type::Int), i_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FmtArg(T v) : type_(Type::Uint), u_(v) {}
  template <class T>
    requires std::is_floating_point_v<T>
  FmtArg(T v) : type_(Type::Float), d_(v) {}
  FmtArg(bool v) : type_(Type::Bool), b_(v) {}
  FmtArg(const char* s) : type_(Type::Str), s_(s ? s : "") {}
  FmtArg(std::string_view s) : type_(Type::Str), s_(s) {}
  FmtArg(const std::string& s) : type_(Type::Str), s_(s) {}
  FmtArg(const std::filesystem::path& p);
  FmtArg(const Error& e) : type_(Type::Err), s_(e.text()), err_(&e) {}
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d)
      : type_(Type::Dur), i_(std::chrono::duration_cast<Duration>(d).count()) {}

  Type type() const { return type_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  bool b() const { return b_; }
  std::string_view s() const { return owned_.empty() ? s_ : std::string_view(owned_); }
  const Error* err() const { return err_; }

 private:
  Type type_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::string_view s_;
  std::string owned_;
  const Error* err_ = nullptr;
};

// Formats; when `cause` is given, it receives the first error formatted with %w.
std::string vstrf(std::string_view format, std::span<const FmtArg> args, const Error** cause = nullptr);

template <class... A>
std::string strf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return vstrf(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return vstrf(format, list);
  }
}

// An Error with the formatted text; an error given for %w becomes its cause, so kind() and
// is() see through the new text.
template <class... A>
Error errorf(std::string_view format, const A&... args) {
  const Error* cause = nullptr;
  std::string text;
  if constexpr (sizeof...(A) == 0) {
    text = vstrf(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    text = vstrf(format, list, &cause);
  }
  if (cause) return Error::withCause(std::move(text), *cause);
  return Error(std::move(text));
}

// Double-quoted with backslash escapes; printable Unicode stays as it is, invalid UTF-8 bytes
// and control characters become \x.. / \u.. escapes.
std::string quote(std::string_view s);
// "1h2m3.5s", "1m0s", "150ms", "0s".
std::string durationText(Duration d);
// "%.2f GB" from 1 GiB, "%.1f MB" from 1 MiB, "%.0f KB" from 1 KiB, otherwise "%d B".
std::string humanBytes(int64_t n);

// A-Z to a-z; every other byte stays (for protocol words, hex digests, host names, JSON keys).
std::string asciiLower(std::string_view s);
// Equal when A-Z and a-z are taken as the same letters.
bool asciiEqualFold(std::string_view a, std::string_view b);

}  // namespace drovelin
