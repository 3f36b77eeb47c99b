// The signed feed: documents signed here with keys made for the test run, checked by Open; the
// manifest rules, key texts and version numbers as tables.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "core/base64.h"
#include "core/jsonutil.h"
#include "update/feed.h"

namespace drovelin::update {
namespace {

// Each object makes a fresh libsodium signing key pair, so every test signs with keys that exist
// only for this run; the secret is kept as a string of crypto_sign_SECRETKEYBYTES raw bytes, the
// form SignFeed takes.
struct KeyPair {
  PublicKey pub;
  std::string secret;
  // The string is sized before crypto_sign_keypair writes into its buffer; an empty string would
  // give it nowhere to write the secret key.
  KeyPair() : secret(crypto_sign_SECRETKEYBYTES, '\0') {
    crypto_sign_keypair(pub.data(), reinterpret_cast<unsigned char*>(secret.data()));
  }
  // Encodes the 32 public-key bytes, the text ParsePublicKeys reads back in KeyTexts.
  std::string pubBase64() const { return base64Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32)); }
};

// Makes a detached signature of crypto_sign_BYTES raw bytes; callers base64 it for the envelope or
// cut and pad it to make malformed ones.
std::string sign(std::string_view message, const KeyPair& k) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(k.secret.data()));
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

// 64 lower-case hex digits, the only digest form the manifest rules accept; upper case or 63
// digits are refused below.
const std::string kHash(64, 'a');

// A manifest that passes every rule; tests dump it or edit a copy, so each case differs from it in
// one respect. The windows URL is relative and the linux one absolute, and both are accepted.
json goodManifest() {
  return json{{"product", "drovelin-launcher"},
              {"version", "1.0.2"},
              {"released", "2026-12-01T10:00:00Z"},
              {"notes", "faster joins"},
              {"files",
               json::array({json{{"os", "windows"}, {"arch", "amd64"}, {"url", "Drovelin-1.0.2.exe"},
                                 {"size", 1234}, {"sha256", kHash}},
                            json{{"os", "linux"}, {"arch", "amd64"}, {"url", "https://dl.example/l"},
                                 {"size", 99}, {"sha256", kHash}}})}};
}

// Builds the outer document without signing anything, so a case can pair any format tag, payload
// text and signature text.
std::string envelope(std::string_view format, std::string_view payloadB64, std::string_view sigB64) {
  return json{{"format", format}, {"payload", payloadB64}, {"signature", sigB64}}.dump();
}

// The signed message is the format tag, a line feed, then the raw payload bytes, while the
// envelope carries only the payload in base64; "signed over the payload alone" shows the tag
// prefix must be part of what is signed.
std::string feedWith(std::string_view payload, const KeyPair& k) {
  std::string msg = "drovelin-update-v1\n" + std::string(payload);
  return envelope("drovelin-update-v1", base64Encode(payload), base64Encode(sign(msg, k)));
}

TEST(UpdateFeed, OpenRefusesEachBadDocumentWithItsOwnText) {
  KeyPair signer, other;
  const std::string payload = goodManifest().dump();
  const std::string goodSig = base64Encode(sign("drovelin-update-v1\n" + payload, signer));
  const std::string payloadB64 = base64Encode(payload);
  // Two extra bytes make the encoding end in padding, which the assertion checks; with the "="
  // stripped the payload must be refused as not base64.
  std::string unpadded = base64Encode(payload + "  ");  // 2 extra bytes: the encoding ends in "="
  ASSERT_TRUE(unpadded.ends_with("="));
  while (unpadded.ends_with("=")) unpadded.pop_back();
  // Both are valid base64, so the refusal can only come from the decoded length not being 64.
  std::string sig63 = base64Encode(sign("drovelin-update-v1\n" + payload, signer).substr(0, 63));
  std::string sig65 = base64Encode(sign("drovelin-update-v1\n" + payload, signer) + "x");
  // The v2 case is signed correctly over its own tag, so its refusal rests on the format tag
  // alone.
  std::string v2Msg = "drovelin-update-v2\n" + payload;

  struct Case {
    const char* name;
    std::string doc;
    std::vector<PublicKey> keys;
    // Matched as a prefix because some texts go on with the parser's own detail after the colon.
    std::string error;  // a prefix of the error text, or empty for success
  };
  // Each expected text names the one check that refused that document; the fractional size fails
  // as a bad manifest, not through a manifest rule.
  const std::vector<Case> cases = {
      {"good", envelope("drovelin-update-v1", payloadB64, goodSig), {signer.pub}, ""},
      {"second of two keys", envelope("drovelin-update-v1", payloadB64, goodSig), {other.pub, signer.pub}, ""},
      {"no keys", envelope("drovelin-update-v1", payloadB64, goodSig), {}, "update feed: no trusted keys"},
      {"not JSON", "<feed/>", {signer.pub}, "update feed: not a feed document: "},
      {"two JSON values", envelope("drovelin-update-v1", payloadB64, goodSig) + " {}", {signer.pub},
       "update feed: not a feed document: "},
      {"array", "[]", {signer.pub}, "update feed: not a feed document: "},
      {"format of wrong type", R"({"format":1,"payload":"","signature":""})", {signer.pub},
       "update feed: not a feed document: "},
      {"other format tag, validly signed",
       envelope("drovelin-update-v2", payloadB64, base64Encode(sign(v2Msg, signer))), {signer.pub},
       "update feed: unsupported format \"drovelin-update-v2\""},
      {"unpadded payload", envelope("drovelin-update-v1", unpadded, goodSig), {signer.pub},
       "update feed: payload is not base64"},
      {"signature of 63 bytes", envelope("drovelin-update-v1", payloadB64, sig63), {signer.pub},
       "update feed: malformed signature"},
      {"signature of 65 bytes", envelope("drovelin-update-v1", payloadB64, sig65), {signer.pub},
       "update feed: malformed signature"},
      {"signature not base64", envelope("drovelin-update-v1", payloadB64, "!!"), {signer.pub},
       "update feed: malformed signature"},
      {"signed over the payload alone",
       envelope("drovelin-update-v1", payloadB64, base64Encode(sign(payload, signer))), {signer.pub},
       "update feed: signature does not match any trusted key"},
      {"signed by an untrusted key", envelope("drovelin-update-v1", payloadB64, goodSig), {other.pub},
       "update feed: signature does not match any trusted key"},
      {"payload changed after signing",
       envelope("drovelin-update-v1", base64Encode(payload + " "), goodSig), {signer.pub},
       "update feed: signature does not match any trusted key"},
      {"signed payload that is not JSON", feedWith("not json", signer), {signer.pub}, "update feed: bad manifest: "},
      {"signed manifest that breaks a rule", feedWith(R"({"product":" ","version":"1.0.0"})", signer), {signer.pub},
       "update feed: manifest: product is empty"},
      {"signed manifest with a fractional size",
       feedWith(R"({"product":"p","version":"1.0.0","files":[{"size":1.5}]})", signer), {signer.pub},
       "update feed: bad manifest: "},
  };
  for (const auto& c : cases) {
    auto m = Open(c.doc, c.keys);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, so m.error() is read
      // only when Open returned an error.
      ASSERT_TRUE(m) << c.name << ": " << m.error().text();
      EXPECT_EQ(m->Product, "drovelin-launcher") << c.name;
      EXPECT_EQ(m->Version, "1.0.2") << c.name;
      ASSERT_EQ(m->Files.size(), 2u) << c.name;
      // Index 0 is the windows entry, so the file order of the manifest is kept.
      EXPECT_EQ(m->Files[0].Size, 1234) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_TRUE(m.error().text().starts_with(c.error)) << c.name << ": " << m.error().text();
    }
  }
}

// Text after the JSON inside the signed payload is ignored, unlike a second JSON value in the
// outer document, which "two JSON values" shows is refused.
TEST(UpdateFeed, BytesAfterTheSignedManifestAreIgnored) {
  KeyPair k;
  auto m = Open(feedWith(goodManifest().dump() + "\n trailing words", k), {k.pub});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Notes, "faster joins");
}

// FileFor needs both os and arch to match, and the os match is case-sensitive: "Linux" finds
// nothing.
TEST(UpdateFeed, SignFeedMakesDocumentsThatOpen) {
  KeyPair k;
  auto m = Open(SignFeed(goodManifest().dump(), k.secret), {k.pub});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->FileFor("linux", "amd64")->URL, "https://dl.example/l");
  EXPECT_FALSE(m->FileFor("Linux", "amd64"));
  EXPECT_FALSE(m->FileFor("windows", "arm64"));
}

TEST(UpdateFeed, ManifestRulesInTheirOrder) {
  using Edit = std::function<void(json&)>;
  // A complete, valid file entry; pushing one with an os/arch pair already present tests the
  // duplicate rule.
  auto file = [](const char* os, const char* arch) {
    return json{{"os", os}, {"arch", arch}, {"url", "x.exe"}, {"size", 1}, {"sha256", kHash}};
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  };
  // Expected texts follow the "update feed: " prefix added in the loop. The edge cases show the
  // limits: minVersion may equal version, the page scheme is matched regardless of case, and a
  // size of exactly 536870912 bytes passes while one more is refused.
  const std::vector<Case> cases = {
      {"good", [](json&) {}, ""},
      {"minVersion equal to version", [](json& m) { m["minVersion"] = "1.0.2"; }, ""},
      {"page over http", [](json& m) { m["page"] = "HTTP://example.org/notes"; }, ""},
      {"size of 512 MiB", [](json& m) { m["files"][0]["size"] = 536870912; }, ""},
      {"blank product", [](json& m) { m["product"] = " \t"; }, "manifest: product is empty"},
      {"bad version", [](json& m) { m["version"] = "1.0"; }, "manifest: version \"1.0\" is not MAJOR.MINOR.PATCH"},
      {"bad minVersion", [](json& m) { m["minVersion"] = "v1.0.0"; },
       "manifest: minVersion: version \"v1.0.0\" is not MAJOR.MINOR.PATCH"},
      {"minVersion above version", [](json& m) { m["minVersion"] = "1.0.3"; },
       "manifest: minVersion 1.0.3 is above version 1.0.2"},
      {"page over ftp", [](json& m) { m["page"] = "ftp://example.org/"; },
       "manifest: page \"ftp://example.org/\" is not a web address"},
      {"relative page", [](json& m) { m["page"] = "notes.html"; },
       "manifest: page \"notes.html\" is not a web address"},
      {"no files", [](json& m) { m["files"] = json::array(); }, "manifest: no files"},
      {"file without arch", [](json& m) { m["files"][1]["arch"] = ""; }, "manifest: file without os/arch"},
      {"two windows/amd64 files", [&](json& m) { m["files"].push_back(file("windows", "amd64")); },
       "manifest: two files for windows/amd64"},
      {"no url", [](json& m) { m["files"][0].erase("url"); }, "manifest: windows/amd64: no url"},
      {"bad url", [](json& m) { m["files"][0]["url"] = "http://a b/%zz"; }, "manifest: windows/amd64: bad url: "},
      {"size 0", [](json& m) { m["files"][0]["size"] = 0; }, "manifest: windows/amd64: bad size 0"},
      {"size 512 MiB + 1", [](json& m) { m["files"][0]["size"] = 536870913; },
       "manifest: windows/amd64: bad size 536870913"},
      {"upper-case digest", [](json& m) { m["files"][0]["sha256"] = std::string(64, 'A'); },
       "manifest: windows/amd64: sha256 must be 64 lower-case hex digits"},
      {"short digest", [](json& m) { m["files"][0]["sha256"] = std::string(63, 'a'); },
       "manifest: windows/amd64: sha256 must be 64 lower-case hex digits"},
      // Files are checked one after the other: the first bad file decides.
      {"first bad file decides",
       [](json& m) {
         // Both files are bad, but only the windows one, first in the array, is reported.
         m["files"][0]["size"] = 0;
         m["files"][1]["sha256"] = "x";
       },
       "manifest: windows/amd64: bad size 0"},
      {"rules before files", [](json& m) {
         // The version error wins over the empty file list, so the manifest-level rules run before
         // the files are looked at.
         m["version"] = "x";
         m["files"] = json::array();
       },
       "manifest: version \"x\""},
  };
  // One key pair serves every case; each loop pass edits a fresh good manifest and signs it.
  KeyPair k;
  for (const auto& c : cases) {
    json mj = goodManifest();
    c.edit(mj);
    auto m = Open(feedWith(mj.dump(), k), {k.pub});
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.name << ": " << m.error().text();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_TRUE(m.error().text().starts_with("update feed: " + c.error)) << c.name << ": " << m.error().text();
    }
  }
}

// Leading zeros are accepted and dropped when printed ("1.02.3" prints "1.2.3"); 999999999 is
// accepted as a part, a ten-digit part is refused, and so are signs, spaces, extra dots and
// full-width digits.
TEST(UpdateFeed, VersionsParseCompareAndPrint) {
  struct Case {
    const char* text;
    bool ok;
    const char* printed;
  };
  const Case cases[] = {
      {"1.2.3", true, "1.2.3"},         {"1.02.3", true, "1.2.3"},       {"0.0.0", true, "0.0.0"},
      {"999999999.0.1", true, "999999999.0.1"},
      {"1.2", false, ""},               {"1.2.3.4", false, ""},          {"1.2.x", false, ""},
      {"1.2.-3", false, ""},            {"1.2.+3", false, ""},           {"1.2.1234567890", false, ""},
      {"v1.2.3", false, ""},            {"1.2.3-beta", false, ""},       {"1..3", false, ""},
      {"", false, ""},                  {" 1.2.3", false, ""},           {"1.2.3.", false, ""},
      {"１.2.3", false, ""},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok)
      EXPECT_EQ(v->String(), c.printed);
    else
      EXPECT_EQ(v.error().text(), std::string("version \"") + c.text + "\" is not MAJOR.MINOR.PATCH");
  }
  struct Order {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, not as text: 1.10.0 is above 1.9.9 because 10 > 9. Compare gives -1,
  // 0 or 1, and leading zeros make no difference.
  const Order orders[] = {{"1.10.0", "1.9.9", 1}, {"1.9.9", "1.10.0", -1}, {"2.0.0", "1.99.99", 1},
                          {"1.0.10", "1.0.9", 1}, {"01.2.3", "1.2.3", 0},  {"1.2.3", "1.2.4", -1}};
  for (const auto& o : orders) EXPECT_EQ(ParseVersion(o.a)->Compare(*ParseVersion(o.b)), o.want) << o.a << " " << o.b;
}

TEST(UpdateFeed, KeyTexts) {
  KeyPair a, b;
  // Entries are split on commas and keep their order.
  auto two = ParsePublicKeys(a.pubBase64() + ", " + b.pubBase64());
  ASSERT_TRUE(two) << two.error().text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], a.pub);
  EXPECT_EQ((*two)[1], b.pub);

  // CR, LF, tab and space around entries are ignored, and the empty entry between ",," is skipped.
  auto spaced = ParsePublicKeys("\r\n\t" + b.pubBase64() + "\n,,\t" + a.pubBase64() + " ");
  ASSERT_TRUE(spaced);
  ASSERT_EQ(spaced->size(), 2u);
  EXPECT_EQ((*spaced)[0], b.pub);

  // Text holding only separators yields an empty list, not an error; an empty key set is refused
  // later, by Open's "no trusted keys".
  for (const char* empty : {"", " ,\n\t"}) {
    auto none = ParsePublicKeys(empty);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  // Valid base64 of 31 bytes, one short of a key; the error quotes just that entry, not the whole
  // text.
  std::string short31 = base64Encode(std::string(31, 'k'));
  auto bad = ParsePublicKeys(a.pubBase64() + "," + short31);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid update public key \"" + short31 + "\"");
  auto notB64 = ParsePublicKeys("not-base64!");
  ASSERT_FALSE(notB64);
  EXPECT_EQ(notB64.error().text(), "invalid update public key \"not-base64!\"");
}

}  // namespace
}  // namespace drovelin::update
