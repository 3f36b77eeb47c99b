// The signed update feed: the feed document, its Ed25519 signature check, the release manifest
// with every rule by which one is refused, and the version numbers that releases carry.
//
// The feed document is a JSON object {"format", "payload", "signature"}; the signature covers
// the format tag, one line feed and the decoded payload bytes. The payload's JSON is not looked
// at before a trusted key has verified the signature.
//
// Thread use: pure functions and plain values.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace drovelin::update {

inline constexpr std::string_view kFeedFormat = "drovelin-update-v1";
// Largest size of a release file that a manifest may announce (512 MiB).
inline constexpr int64_t kMaxReleaseSize = 536870912;

struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  // -1 when this version is lower than `o`, 1 when higher, 0 when equal.
  int Compare(const Version& o) const;
  // "major.minor.patch" without leading zeros.
  std::string String() const;
};

// Three dot-separated parts of 1 to 9 ASCII digits each; anything else is an error
// "version %q is not MAJOR.MINOR.PATCH".
Result<Version> ParseVersion(std::string_view text);

using PublicKey = std::array<uint8_t, 32>;

// Keys in standard base64 separated by commas and white space; an empty text gives no keys.
// A piece that is not 32 bytes of base64 fails the whole text.
Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view text);

struct File {
  std::string OS;
  std::string Arch;
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits once validated
};

struct Manifest {
  std::string Product;
  std::string Version;
  std::string MinVersion;
  std::string Released;  // RFC 3339 text, read but not checked against any clock
  std::string Notes;
  std::string Page;
  std::vector<File> Files;

  // The first broken manifest rule, or success.
  Outcome Validate() const;
  // The first file whose os and arch equal these exactly.
  std::optional<File> FileFor(std::string_view os, std::string_view arch) const;
};

// A checked release: the manifest, the file for this system with an absolute URL, and how the
// release stands against the running version.
struct Release : Manifest {
  update::File File;
  bool Newer = false;
  bool Required = false;
};

// Verifies the feed document against `keys` and returns its validated manifest. Errors carry the
// texts "update feed: ..." of each refused step; nothing is parsed from the payload before the
// signature has verified.
Result<Manifest> Open(std::string_view document, const std::vector<PublicKey>& keys);

// Signs a manifest's JSON bytes into a feed document (for tools and tests that publish feeds).
// `secretKey` is libsodium's 64-byte Ed25519 secret key.
std::string SignFeed(std::string_view payload, std::string_view secretKey);

}  // namespace drovelin::update
