/*
 * Checks the join helpers against fixed cases. splitHostPortDefault splits an address into host
 * and port, and fills in kDefaultServerPort when no port is given. It fails with a quoted message
 * on a bad port or an empty host. joinHostPort puts brackets back around an IPv6 host, prettyMap
 * reduces a level path to its map name, and the join records leave out empty fields when written
 * as JSON.
 */
#include <gtest/gtest.h>

#include "launcher/join.h"

namespace drovelin {
namespace {

TEST(Join, SplitHostPortDefault) {
  struct Case {
    std::string in;
    std::string host;
    int port;
    std::string err;
  } cases[] = {
      {"example.org", "example.org", 30814, ""},
      {"example.org:1234", "example.org", 1234, ""},
      {"127.0.0.1:65535", "127.0.0.1", 65535, ""},
      {"[::1]", "::1", 30814, ""},
      {"[::1]:40000", "::1", 40000, ""},
      {"::1", "::1", 30814, ""},  // does not split as host and port: taken whole
      {"host:0", "", 0, "invalid port in \"host:0\""},
      {"host:65536", "", 0, "invalid port in \"host:65536\""},
      {"host:+80", "", 0, "invalid port in \"host:+80\""},
      {"host:", "", 0, "invalid port in \"host:\""},
      {":30814", "", 0, "invalid address \":30814\""},
      {"[]", "", 0, "invalid address \"[]\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = splitHostPortDefault(c.in, kDefaultServerPort);
    // A non-empty err marks a case that must fail; host and port are then unused.
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  EXPECT_EQ(joinHostPort("::1", 30814), "[::1]:30814");
  EXPECT_EQ(joinHostPort("example.org", 1), "example.org:1");
}

TEST(Join, PrettyMap) {
  EXPECT_EQ(prettyMap("/levels/west_coast_usa/info.json"), "west_coast_usa");
  EXPECT_EQ(prettyMap("/levels/gridmap_v2/"), "gridmap_v2");
  EXPECT_EQ(prettyMap("custom_map"), "custom_map");
  // "/levels/" has no name after the prefix, so the input comes back unchanged.
  EXPECT_EQ(prettyMap("/levels/"), "/levels/");
  EXPECT_EQ(prettyMap(""), "");
}

TEST(Join, RecordsOmitEmptyKeys) {
  EXPECT_EQ(JoinInfo({"A", "h:1", ""}).toJson().dump(), R"({"name":"A","address":"h:1"})");
  PasswordRequest p{7, {"A", "h:1", "srv-1"}, false};
  EXPECT_EQ(p.toJson().dump(), R"({"id":7,"server":{"name":"A","address":"h:1","id":"srv-1"}})");
  p.wrong = true;
  EXPECT_TRUE(p.toJson()["wrong"].get<bool>());
}

}  // namespace
}  // namespace drovelin
