// SHA-256 through OpenSSL's libcrypto, which picks the CPU's SHA instructions when it has them.
#include <openssl/evp.h>

#include <cstdlib>

#include "core/digest.h"

namespace drovelin {

namespace {

// The digest is looked up once per process: a lookup per hash would cost more than hashing a
// small input.
const EVP_MD* sha256Method() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256 sha256(std::string_view bytes) {
  Sha256 out;
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, sha256Method(), nullptr) != 1 || n != out.size())
    std::abort();  // only fails when memory runs out
  return out;
}

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, sha256Method(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256 Sha256Stream::finish() {
  Sha256 out;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &n) != 1 || n != out.size()) std::abort();
  return out;
}

}  // namespace drovelin
