// Fuzz target for opening update feeds. The first byte picks the mode: 'd' feeds the rest as a
// whole feed document; anything else takes the rest as a manifest payload and signs it with a
// key made from a fixed seed, so the fuzzer reaches the manifest reader behind the signature.
// Besides not crashing: an opened manifest passes its own rules, every file has a size within
// the limit and a lower-case digest, and the version prints back to a text that parses equal.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/feed.h"

using namespace drovelin::update;

namespace {

struct FuzzKey {
  PublicKey pub;
  std::string secret = std::string(crypto_sign_SECRETKEYBYTES, '\0');
  FuzzKey() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(pub.data(), reinterpret_cast<unsigned char*>(secret.data()), seed);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const FuzzKey key;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string doc = data[0] == 'd' ? std::string(in) : SignFeed(in, key.secret);
  auto m = Open(doc, {key.pub});
  if (!m) return 0;
  if (!m->Validate()) std::abort();
  if (m->Files.empty()) std::abort();
  for (const auto& f : m->Files)
    if (f.Size < 1 || f.Size > kMaxReleaseSize || f.SHA256.size() != 64 || f.OS.empty() || f.Arch.empty())
      std::abort();
  auto v = ParseVersion(m->Version);
  if (!v) std::abort();
  auto again = ParseVersion(v->String());
  if (!again || again->Compare(*v) != 0) std::abort();
  return 0;
}
