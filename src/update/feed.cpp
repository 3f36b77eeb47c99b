/*
 * Opens and checks signed update feeds and release manifests. Open parses the JSON envelope and
 * base64-decodes payload and signature. It verifies the signature over the format tag, a line feed
 * and the payload against each trusted key in turn. Only after a key matches does it parse the
 * payload into a Manifest and run Validate. SignFeed builds the same message, so its output opens
 * with the matching public key. ParseVersion and Version::Compare supply the ordering behind the
 * minVersion rule.
 */
#include "update/feed.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "core/base64.h"
#include "core/jsonutil.h"
#include "core/strf.h"
#include "core/timefmt.h"
#include "core/url.h"

namespace drovelin::update {

// Tuples compare part by part, so 1.10.0 against 1.9.5 is decided by minor 10 > 9 and gives 1,
// whatever the patch.
int Version::Compare(const Version& o) const {
  auto a = std::tie(major, minor, patch);
  auto b = std::tie(o.major, o.minor, o.patch);
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::string Version::String() const { return strf("%d.%d.%d", major, minor, patch); }

Result<Version> ParseVersion(std::string_view text) {
  auto bad = [&] { return fail(errorf("version %q is not MAJOR.MINOR.PATCH", text)); };
  uint32_t parts[3];
  size_t n = 0;
  std::string_view rest = text;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    if (n == 3 || part.empty() || part.size() > 9) return bad();
    uint32_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return bad();
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    parts[n++] = v;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  // "1.2" ends the loop with n == 2 and is refused here.
  if (n != 3) return bad();
  return Version{parts[0], parts[1], parts[2]};
}

Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(", \t\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(i, end - i);
    // Skips exactly one separator, so runs such as ", " leave empty pieces that the next line
    // drops. At the end of the text i becomes size + 1 and the loop stops.
    i = end + 1;
    if (piece.empty()) continue;
    auto raw = base64Decode(piece);
    // Bad base64 and a wrong length (for example 33 bytes) both fail the whole list instead of
    // dropping the one key.
    if (!raw || raw->size() != 32) return fail(errorf("invalid update public key %q", piece));
    PublicKey k;
    std::copy(raw->begin(), raw->end(), k.begin());
    keys.push_back(k);
  }
  return keys;
}

namespace {

// Only 0-9 and a-f pass, so a hash with upper-case digits such as "A" is refused.
bool isLowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Outcome readFile(const json& j, File& f) {
  if (!j.is_object()) return fail(Error("a file is not a JSON object", ErrorKind::InvalidInput));
  if (auto r = readString(j, "os", f.OS); !r) return r;
  if (auto r = readString(j, "arch", f.Arch); !r) return r;
  if (auto r = readString(j, "url", f.URL); !r) return r;
  // Whole numbers only: a fraction or an exponent is not a byte count.
  if (const json* size = findKey(j, "size"); size && !size->is_null()) {
    // An unsigned value above INT64_MAX, such as 2^63, is refused rather than converted to
    // int64_t.
    if (size->is_number_integer() && !(size->is_number_unsigned() && size->get<uint64_t>() > INT64_MAX))
      f.Size = size->get<int64_t>();
    else
      return fail(Error("size: expected a 64-bit integer", ErrorKind::InvalidInput));
  }
  return readString(j, "sha256", f.SHA256);
}

Result<Manifest> readManifest(std::string_view payload) {
  auto j = parseFirstValue(payload);
  if (!j) return fail(j.error());
  Manifest m;
  if (j->is_null()) return m;  // an empty manifest: the rules refuse it
  if (!j->is_object()) return fail(Error("the manifest is not a JSON object", ErrorKind::InvalidInput));
  // The six text fields are read in this order, and the first failing one ends the read.
  for (auto [key, out] : {std::pair{"product", &m.Product}, {"version", &m.Version}, {"minVersion", &m.MinVersion},
                          {"released", &m.Released}, {"notes", &m.Notes}, {"page", &m.Page}})
    if (auto r = readString(*j, key, *out); !r) return fail(r.error());
  // Released is only checked for RFC 3339 form when present; it is never compared with a clock.
  if (!m.Released.empty() && !parseRfc3339(m.Released))
    return fail(errorf("released %q is not an RFC 3339 time", m.Released));
  if (const json* files = findKey(*j, "files"); files && !files->is_null()) {
    if (!files->is_array()) return fail(Error("files is not a list", ErrorKind::InvalidInput));
    for (const auto& fj : *files) {
      File f;
      if (auto r = readFile(fj, f); !r) return fail(r.error());
      m.Files.push_back(std::move(f));
    }
  }
  return m;
}

}  // namespace

// The rules run in this order and the first one broken is returned: product not blank after
// trimming, version parses, and minVersion is not above version. Page, when set, must be an
// absolute http or https address. There must be at least one file, each with a unique os/arch
// pair, a parsable url, a size from 1 to kMaxReleaseSize and a lower-case hex hash.
Outcome Manifest::Validate() const {
  if (trimSpace(Product).empty()) return fail(Error("manifest: product is empty", ErrorKind::InvalidInput));
  auto v = ParseVersion(Version);
  if (!v) return fail(errorf("manifest: %w", v.error()));
  if (!MinVersion.empty()) {
    auto mv = ParseVersion(MinVersion);
    if (!mv) return fail(errorf("manifest: minVersion: %w", mv.error()));
    // minVersion 2.0.0 with version 1.9.9 gives Compare 1 and fails; equal versions pass.
    if (mv->Compare(*v) > 0) return fail(errorf("manifest: minVersion %s is above version %s", MinVersion, Version));
  }
  if (!Page.empty()) {
    auto ref = parseUrlReference(Page);
    if (!ref || ref->relative || (ref->url.scheme != "https" && ref->url.scheme != "http"))
      return fail(errorf("manifest: page %q is not a web address", Page));
  }
  if (Files.empty()) return fail(Error("manifest: no files", ErrorKind::InvalidInput));
  std::vector<std::string> seen;
  for (const auto& f : Files) {
    if (f.OS.empty() || f.Arch.empty()) return fail(Error("manifest: file without os/arch", ErrorKind::InvalidInput));
    std::string pair = f.OS + "/" + f.Arch;
    // Two entries for the same os/arch pair, for example "linux/amd64", are refused here.
    if (std::find(seen.begin(), seen.end(), pair) != seen.end())
      return fail(errorf("manifest: two files for %s", pair));
    seen.push_back(pair);
    if (f.URL.empty()) return fail(errorf("manifest: %s: no url", pair));
    // Unlike Page, a file URL may be relative here; it only has to parse.
    if (!parseUrlReference(f.URL))
      return fail(errorf("manifest: %s: bad url: %w", pair, Error(strf("parse %q: invalid URL", f.URL))));
    if (f.Size < 1 || f.Size > kMaxReleaseSize) return fail(errorf("manifest: %s: bad size %d", pair, f.Size));
    if (!isLowerHex64(f.SHA256)) return fail(errorf("manifest: %s: sha256 must be 64 lower-case hex digits", pair));
  }
  return ok();
}

// Returns a copy of the first match; after Validate there is at most one per os/arch pair.
std::optional<File> Manifest::FileFor(std::string_view os, std::string_view arch) const {
  for (const auto& f : Files)
    if (f.OS == os && f.Arch == arch) return f;
  return std::nullopt;
}

Result<Manifest> Open(std::string_view document, const std::vector<PublicKey>& keys) {
  // An empty key list is refused before the document is even parsed.
  if (keys.empty()) return fail(Error("update feed: no trusted keys", ErrorKind::InvalidInput));
  json env;
  try {
    env = json::parse(document);
  } catch (const json::exception& e) {
    return fail(errorf("update feed: not a feed document: %w", Error(e.what(), ErrorKind::InvalidInput)));
  }
  if (!env.is_object())
    return fail(errorf("update feed: not a feed document: %w", Error("not a JSON object", ErrorKind::InvalidInput)));
  std::string format, payloadText, signatureText;
  for (auto [key, out] : {std::pair{"format", &format}, {"payload", &payloadText}, {"signature", &signatureText}})
    if (auto r = readString(env, key, *out); !r) return fail(errorf("update feed: not a feed document: %w", r.error()));
  // The tag must match kFeedFormat exactly; any other format is refused.
  if (format != kFeedFormat) return fail(errorf("update feed: unsupported format %q", format));
  auto payload = base64Decode(payloadText);
  if (!payload) return fail(Error("update feed: payload is not base64", ErrorKind::InvalidInput));
  auto signature = base64Decode(signatureText);
  // A detached Ed25519 signature is exactly crypto_sign_BYTES (64) bytes; other lengths never
  // reach verification.
  if (!signature || signature->size() != crypto_sign_BYTES)
    return fail(Error("update feed: malformed signature", ErrorKind::InvalidInput));

  std::string message;
  message.reserve(kFeedFormat.size() + 1 + payload->size());
  // The signed bytes are the tag, one '\n' and the raw decoded payload, built the same way as in
  // SignFeed.
  message.append(kFeedFormat).append(1, '\n').append(*payload);
  bool verified = false;
  // Keys are tried in order, and any single key that verifies is enough.
  for (const auto& key : keys) {
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    key.data()) == 0) {
      verified = true;
      break;
    }
  }
  if (!verified)
    return fail(Error("update feed: signature does not match any trusted key", ErrorKind::InvalidInput));

  // Only now, with the publisher's signature checked, is the payload read.
  auto m = readManifest(*payload);
  if (!m) return fail(errorf("update feed: bad manifest: %w", m.error()));
  // Rule errors keep Validate's "manifest: ..." text behind the "update feed: " prefix.
  if (auto v = m->Validate(); !v) return fail(errorf("update feed: %w", v.error()));
  return m;
}

// The caller must pass libsodium's full 64-byte secret key; its length is not checked here.
std::string SignFeed(std::string_view payload, std::string_view secretKey) {
  std::string message;
  message.append(kFeedFormat).append(1, '\n').append(payload);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secretKey.data()));
  ojson env;
  env["format"] = kFeedFormat;
  env["payload"] = base64Encode(payload);
  // The raw signature is base64-encoded like the payload, so Open's base64Decode recovers both.
  env["signature"] = base64Encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  return env.dump();
}

}  // namespace drovelin::update
