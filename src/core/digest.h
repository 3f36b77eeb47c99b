// SHA-256 and hexadecimal text, random bytes and constant-time comparison.
// SHA-256 comes from the system's own implementation (OpenSSL's libcrypto on Linux, CNG/BCrypt on
// Windows), which uses the CPU's SHA instructions where there are any.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace drovelin {

using Sha256 = std::array<uint8_t, 32>;
Sha256 sha256(std::string_view bytes);

// SHA-256 over data that arrives in pieces. `finish` may be called once; the object is then spent.
// Movable, not copyable; one object is used by one thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void update(std::string_view bytes);
  Sha256 finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
std::string hexLower(const uint8_t* data, size_t n);
inline std::string hexLower(const Sha256& d) { return hexLower(d.data(), d.size()); }
// URL-safe base64 without padding.
std::string base64UrlNoPad(std::string_view bytes);
// Fills `n` bytes from the system's cryptographic random source.
std::string randomBytes(size_t n);
// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace drovelin
