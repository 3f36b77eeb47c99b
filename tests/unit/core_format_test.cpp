// Formatting verbs, quoting, durations, sizes and RFC 3339 texts.
#include <gtest/gtest.h>

#include "core/jsonutil.h"
#include "core/strf.h"
#include "core/timefmt.h"

using namespace drovelin;
using namespace std::chrono_literals;

// Each row pairs an strf call with the exact text it must give: %v on text, integers, errors,
// durations and doubles, %q quoting, %x on integers and on raw bytes as two hex digits per byte,
// width and left-align flags, %% and verbs with no argument left.
TEST(Strf, VerbsTable) {
  // An Error passed to %v prints as its message text alone.
  Error err("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {strf("%v and %s", "text", std::string("more")), "text and more"},
      {strf("%d items, %v left", 3, int64_t(-7)), "3 items, -7 left"},
      {strf("%q", "a \"b\"\n"), R"("a \"b\"\n")"},
      {strf("%v", err), "boom"},
      {strf("%v", 90s), "1m30s"},
      {strf("%.1f MB", 1.25), "1.2 MB"},
      {strf("%.2f", 2.0), "2.00"},
      {strf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {strf("%08x", 255u), "000000ff"},
      {strf("%x", std::string("\x01\xab")), "01ab"},
      {strf("%t %v", true, false), "true false"},
      {strf("100%%"), "100%"},
      {strf("%v %v"), "%!v(MISSING) %!v(MISSING)"},
      {strf("%v", 1.5), "1.5"},
      {strf("%v", uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {strf("%s", std::filesystem::path("a/b.txt")), "a/b.txt"},
  };
  // EXPECT rather than ASSERT, so every mismatching row is reported, not only the first.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// %w puts the formatted text in front of the cause's text and also keeps the cause in the chain,
// so is() and kind() look through the new error to the root.
TEST(Strf, ErrorfKeepsTheWrappedCause) {
  static const ErrorTag kTag{"root cause", ErrorKind::NotFound};
  Error root = kTag;
  Error wrapped = errorf("update feed: %w", root);
  EXPECT_EQ(wrapped.text(), "update feed: root cause");
  EXPECT_TRUE(wrapped.is(kTag));
  EXPECT_EQ(wrapped.kind(), ErrorKind::NotFound);
  // %v formats the text but does not keep the error as cause.
  Error plain = errorf("context: %v", root);
  EXPECT_FALSE(plain.is(kTag));
  // wrap joins its message and the cause's text with ": ", so two layers give "a: b: root cause",
  // and the tag is still found through both layers on the next line.
  EXPECT_EQ(Error::wrap("a", Error::wrap("b", root)).text(), "a: b: root cause");
  EXPECT_TRUE(Error::wrap("a", Error::wrap("b", root)).is(kTag));
}

TEST(Strf, QuoteEscapesWhatIsNotPrintable) {
  EXPECT_EQ(quote("plain"), "\"plain\"");
  EXPECT_EQ(quote("tab\there"), "\"tab\\there\"");
  // The length 5 is needed because building from a plain literal would stop at the embedded NUL
  // and drop "\0x".
  EXPECT_EQ(quote(std::string("nul\0x", 5)), "\"nul\\x00x\"");
  EXPECT_EQ(quote("caf\xc3\xa9 \xe2\x82\xac"), "\"caf\xc3\xa9 \xe2\x82\xac\"");  // printable Unicode stays
  EXPECT_EQ(quote("bad\xff"), "\"bad\\xff\"");                                 // invalid UTF-8 byte
  EXPECT_EQ(quote("\xc2\x85"), "\"\\u0085\"");                                  // C1 control
  EXPECT_EQ(quote("\x7f"), "\"\\x7f\"");
  EXPECT_EQ(quote("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // an encoded surrogate is not UTF-8
}

// Zero prints as "0s", values under a microsecond in ns, and from a minute up every lower unit is
// shown, even when it is zero: 60s gives "1m0s" and 3600s gives "1h0m0s".
TEST(Strf, DurationText) {
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},          {1500ns, "1.5\xC2\xB5s"},  {100ms, "100ms"},
      {1500ms, "1.5s"},      {60s, "1m0s"},         {3600s, "1h0m0s"},         {3723s + 500ms, "1h2m3.5s"},
      {-2s, "-2s"},          {59s + 999ms, "59.999s"}, {2h + 30min, "2h30m0s"},
  };
  // Streaming the raw count shows the nanoseconds of a failing case.
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

// The unit is picked from the raw count, not the rounded value: 1048575 is 1023.999 KB, still
// under 1 MB, so it prints "1024 KB"; 1536 is 1.5 KB and KB shows no decimals, so "2 KB". MB rows
// show one decimal and GB rows two.
TEST(Strf, HumanBytesBoundaries) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1 KB"},         {1536, "2 KB"},
      {1048575, "1024 KB"}, {1048576, "1.0 MB"},        {4194304, "4.0 MB"},    {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"}, {int64_t(5) << 30, "5.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(TimeFormat, Rfc3339RoundTripsWithFractionAndZone) {
  using namespace std::chrono;
  // duration_cast is needed because SysTime's tick may be coarser than a nanosecond and chrono
  // refuses an implicit lossy conversion; 123456000 ns is a whole number of microseconds, so
  // nothing is lost.
  SysTime t = SysTime(seconds(1'800'000'000)) + duration_cast<SysTime::duration>(nanoseconds(123'456'000));
  // Trailing zeros of the fraction are dropped, and a whole second, on the next line, has no
  // fraction at all.
  EXPECT_EQ(rfc3339Utc(t), "2027-01-15T08:00:00.123456Z");
  EXPECT_EQ(rfc3339Utc(SysTime(seconds(1'800'000'000))), "2027-01-15T08:00:00Z");
  for (SysTime x : {t, SysTime(seconds(0)), SysTime(seconds(951'782'400))}) {  // 951782400: 2000-02-29
    auto back = parseRfc3339(rfc3339(x));
    ASSERT_TRUE(back) << rfc3339(x);
    EXPECT_EQ(*back, x);
  }
  // Subtracting the +01:30 offset from 09:30 gives 08:00 in UTC, and the half second survives the
  // parse.
  auto withOffset = parseRfc3339("2027-01-15T09:30:00.5+01:30");
  ASSERT_TRUE(withOffset);
  EXPECT_EQ(rfc3339Utc(*withOffset), "2027-01-15T08:00:00.5Z");
  // Refused in turn: empty text, a date alone, month 13, no zone, text after the zone, a day the
  // month lacks, a dot with no digits, and years beyond the roughly 292 years either side of 1970
  // that signed 64-bit nanoseconds cover.
  for (const char* bad : {"", "2027-01-15", "2027-13-01T00:00:00Z", "2027-01-15T08:00:00", "2027-01-15T08:00:00Zjunk",
                          "2027-02-30T00:00:00Z", "2027-01-15T08:00:00.Z",
                          // outside what 64-bit nanoseconds hold: refused, not overflowed
                          "1013-12-01T10:00:00Z", "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"})
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
}

// Integers in JSON bodies: whole numbers in any spelling count; what int64 cannot hold is a type
// error, not a wrapped or undefined value.
TEST(JsonRead, IntegersInRangeAndOutOfIt) {
  // want is only looked at when good is true.
  struct Case {
    const char* body;
    bool good;
    int64_t want;
  } cases[] = {
      {R"({"n": 42})", true, 42},
      {R"({"n": -7})", true, -7},
      {R"({"n": 3.0})", true, 3},
      {R"({"n": 1e3})", true, 1000},
      {R"({"n": 9223372036854775807})", true, INT64_MAX},
      {R"({"n": -9223372036854775808})", true, INT64_MIN},
      {R"({"n": -9.223372036854775808e18})", true, INT64_MIN},
      {R"({"n": 9223372036854775808})", false, 0},   // 2^63, only an unsigned holds it
      {R"({"n": 18446744073709551615})", false, 0},  // would wrap to -1
      {R"({"n": 9.3e18})", false, 0},
      {R"({"n": -1e300})", false, 0},
      {R"({"n": 2.5})", false, 0},
      {R"({"n": "5"})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    int64_t out = 0;
    // The -9.223372036854775808e18 row is exactly -2^63 as a double and passes, while 9.3e18 lies
    // above INT64_MAX and 2.5 is not whole, so both fail.
    auto st = readInt(json::parse(c.body), "n", out);
    EXPECT_EQ(bool(st), c.good);
    // On failure the test makes no claim about what out holds.
    if (c.good) {
      EXPECT_EQ(out, c.want);
    }
  }
}
