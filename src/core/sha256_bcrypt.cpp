// SHA-256 through Windows' CNG (BCrypt), which uses the CPU's SHA instructions when it has them.
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "core/digest.h"

namespace drovelin {

namespace {

// The algorithm provider is opened once per process and stays open; hash objects made from it
// may be used on any thread.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256Stream::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  // The system keeps the hash object's memory itself when none is given.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256Provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0))) std::abort();
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) {
  // BCryptHashData takes a 32-bit length.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), 1u << 30);
    if (!BCRYPT_SUCCESS(BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                       static_cast<ULONG>(n), 0)))
      std::abort();
    bytes.remove_prefix(n);
  }
}

Sha256 Sha256Stream::finish() {
  Sha256 out;
  if (!BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0))) std::abort();
  return out;
}

Sha256 sha256(std::string_view bytes) {
  Sha256Stream s;
  s.update(bytes);
  return s.finish();
}

}  // namespace drovelin
