// URL references and their resolution against a base (RFC 3986 section 5.4's examples and the
// cases the updater meets: a bare file name next to the feed, a Location header).
#include <gtest/gtest.h>

#include "core/url.h"

namespace drovelin {
namespace {

TEST(CoreUrl, ResolvesReferencesAgainstABase) {
  auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      {"g:h", "g:h"},          {"g", "http://a/b/c/g"},        {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},         {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"},      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"}, {"../../g", "http://a/g"},     {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},   {"g.", "http://a/b/c/g."},     {"g;x=1/../y", "http://a/b/c/y"},
      {"https://x:8443/f/../r.exe", "https://x:8443/r.exe"},
  };
  for (const auto& c : cases) {
    auto ref = parseUrlReference(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(formatUrl(resolveUrl(*base, *ref)), c.want) << c.ref;
  }
  auto feed = parseUrl("https://127.0.0.1:8443/feed.json");
  // A bare file name replaces the last segment of the feed's path, and the host and port are kept.
  EXPECT_EQ(formatUrl(resolveUrl(*feed, *parseUrlReference("launcher-1.0.2"))), "https://127.0.0.1:8443/launcher-1.0.2");
  auto v6 = parseUrl("https://[::1]:9/a/feed");
  // An IPv6 host keeps its brackets when formatted.
  EXPECT_EQ(formatUrl(resolveUrl(*v6, *parseUrlReference("b"))), "https://[::1]:9/a/b");
}

TEST(CoreUrl, RefusesMalformedReferences) {
  // Refused: a control byte, percent escapes with non-hex or missing digits, an empty scheme, a
  // scheme starting with a digit, a port that is not a number and an unclosed IPv6 bracket.
  for (const char* bad : {"a\x01"
                          "b",
                          "%zz", "x%4", ":nothing", "1a:b", "http://h:port/", "http://[::1/x"})
    EXPECT_FALSE(parseUrlReference(bad)) << bad;
  // A colon after a slash belongs to the path, not a scheme, and an upper-case scheme is accepted.
  for (const char* good : {"file.exe", "a/b:c", "?q", "%41", "HTTPS://H/x"})
    EXPECT_TRUE(parseUrlReference(good)) << good;
}

}  // namespace
}  // namespace drovelin
