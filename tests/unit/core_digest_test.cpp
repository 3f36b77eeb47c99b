// SHA-256 against published test vectors, fed whole and in pieces of every awkward size, and
// against libsodium's independent SHA-256 on pseudo-random data of every length around the
// block boundaries.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.h"

namespace drovelin {
namespace {

struct Vector {
  std::string message;
  const char* hex;
};

// Built once, on the first call, as a function-local static, so the million-byte message is made
// only once for every test that uses it.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

// Feeds `data` to one stream in pieces of `chunk` bytes, with a shorter last piece; 10 bytes with
// chunk 3 go in as 3, 3, 3 and 1. A chunk of 0 would loop forever.
Sha256 streamed(std::string_view data, size_t chunk) {
  Sha256Stream s;
  while (!data.empty()) {
    size_t n = std::min(chunk, data.size());
    s.update(data.substr(0, n));
    s.update({});  // an empty piece changes nothing
    data.remove_prefix(n);
  }
  return s.finish();
}

// The mt19937 sequence depends only on the seed, so each run gets the same bytes; each char keeps
// the low 8 bits of a 32-bit draw.
std::string pseudoRandom(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// crypto_hash_sha256 writes a 32-byte digest through out.data().
Sha256 sodiumSha256(std::string_view data) {
  Sha256 out;
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return out;
}

TEST(Sha256, KnownVectorsWholeAndInPieces) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.message.size());
    EXPECT_EQ(hexLower(sha256(v.message)), v.hex);
    // Piece sizes of 55 and 56 sit where SHA-256 padding spills into an extra block, and 63, 64
    // and 65 sit around the 64-byte block size.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65},
                         size_t{4096}, size_t{262'144}}) {
      if (chunk == 1 && v.message.size() > 10'000) continue;  // a million single-byte calls add nothing
      SCOPED_TRACE(chunk);
      EXPECT_EQ(hexLower(streamed(v.message, chunk)), v.hex);
    }
  }
}

TEST(Sha256, AgreesWithAnIndependentImplementationAroundBlockBoundaries) {
  // sodium_init returns a negative value only on failure; 1 means it was already set up.
  ASSERT_GE(sodium_init(), 0);
  const std::string data = pseudoRandom(1000, 7);
  for (size_t len = 0; len <= data.size(); ++len) {
    std::string_view part(data.data(), len);
    Sha256 want = sodiumSha256(part);
    ASSERT_EQ(sha256(part), want) << len;
    // Piece sizes cycle through 1 to 70 as len grows, so len 75 is fed in pieces of 6.
    ASSERT_EQ(streamed(part, 1 + len % 70), want) << len;
  }
}

TEST(Sha256, StreamsAreIndependentAndMovable) {
  const std::string a = pseudoRandom(300'000, 1), b = pseudoRandom(300'000, 2);
  Sha256Stream sa, sb;
  for (size_t off = 0; off < a.size(); off += 1000) {  // interleaved on one thread
    sa.update(std::string_view(a).substr(off, 1000));
    sb.update(std::string_view(b).substr(off, 1000));
  }
  Sha256Stream moved(std::move(sa));  // a move in the middle keeps the state
  EXPECT_EQ(moved.finish(), sha256(a));
  EXPECT_EQ(sb.finish(), sha256(b));

  // Streams on several threads at once give each its own digest.
  std::vector<Sha256> got(4);
  {
    // The jthreads join when this block ends, so every slot of got is filled before the checks
    // below; each thread writes only its own slot.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i)
      threads.emplace_back([&, i] { got[i] = streamed(i % 2 ? a : b, 4096 + i); });
  }
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], sha256(i % 2 ? a : b)) << i;
}

TEST(Sha256, HexIsLowerCaseTwoDigitsPerByte) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  // A length of 0 gives an empty string.
  EXPECT_EQ(hexLower(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(hexLower(bytes, 0), "");
}

}  // namespace
}  // namespace drovelin
