// The splash frame: geometry per scale, the progress bar, the logo's box filter and blending.
#include <gtest/gtest.h>

#include "core/embedded.h"
#include "shell/png_read.h"
#include "shell/splash.h"
#include "shell/splash_frame.h"

namespace drovelin {
namespace {

using namespace splash;

// Copies the four bytes at (x, y) into ints so that whole pixels compare with `==` and print
// readably on failure; channels are taken in the order R, G, B, A as the constants below use them.
std::array<int, 4> px(const Image& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}
// The three opaque colours the frame is expected to paint: the background, the unfilled part of
// the track, and the filled part of the bar.
const std::array<int, 4> kBg{0x0C, 0x0D, 0x0E, 255}, kTrack{0x26, 0x29, 0x2D, 255}, kFill{0xFF, 0x66, 0x00, 255};

TEST(SplashFrame, GeometryPerScale) {
  struct Case {
    double scale;
    int w, h, logo, logoTop, trackLeft, trackTop, bar, textTop, textBottom;
  };
  // Each row is the scale-1.0 row multiplied by the scale and rounded half up, e.g. 176 × 1.25 =
  // 220 and 72 × 0.5 = 36.
  for (const Case& c : {Case{1.0, 340, 220, 72, 44, 60, 176, 3, 136, 162}, Case{2.0, 680, 440, 144, 88, 120, 352, 6, 272, 324},
                        Case{1.25, 425, 275, 90, 55, 75, 220, 4, 170, 203},  // 3.75 rounds up, 202.5 halves up
                        Case{0.5, 170, 110, 36, 22, 30, 88, 2, 68, 81}}) {   // the bar is never thinner than 2
    // Prints the scale beside any failure inside this loop iteration.
    SCOPED_TRACE(c.scale);
    Geometry g = windowGeometry(c.scale);
    EXPECT_EQ(g.width, c.w);
    EXPECT_EQ(g.height, c.h);
    EXPECT_EQ(g.logoSize, c.logo);
    EXPECT_EQ(g.logoTop, c.logoTop);
    EXPECT_EQ(g.trackLeft, c.trackLeft);
    // The track is symmetric: at 1.0 it runs from 60 to 340 − 60 = 280, so it is 220 pixels long.
    EXPECT_EQ(g.trackRight, c.w - c.trackLeft);
    EXPECT_EQ(g.trackTop, c.trackTop);
    EXPECT_EQ(g.trackHeight, c.bar);
    EXPECT_EQ(g.textTop, c.textTop);
    EXPECT_EQ(g.textBottom, c.textBottom);
  }
}

// Counts the fill-coloured pixels along the bar's middle row and checks the bar's rows.
TEST(SplashFrame, ProgressBarFollowsTheFraction) {
  const Geometry g = windowGeometry(2.0);
  // At 2.0 the track runs from 120 to 560.
  const int len = g.trackRight - g.trackLeft;  // 440
  struct Case {
    double frac;
    int fill;  // -1: no bar at all
  };
  // -1 draws no bar, 0 draws only the track, 0.25 of 440 gives 110 filled pixels, and 1.5 is held
  // at the full length.
  for (Case c : {Case{-1, -1}, Case{0, 0}, Case{0.5, len / 2}, Case{0.25, 110}, Case{1, len}, Case{1.5, len}}) {
    SCOPED_TRACE(c.frac);
    // An empty logo image leaves only the background and the bar to draw.
    Image f = compose(g.width, g.height, 2.0, Image{}, c.frac);
    ASSERT_EQ(f.width, 680);
    ASSERT_EQ(f.height, 440);
    // At 2.0 this is row 352 + 6 / 2 = 355.
    int mid = g.trackTop + g.trackHeight / 2;
    if (c.fill < 0) {
      for (int x = 0; x < g.width; ++x) ASSERT_EQ(px(f, x, mid), kBg) << x;
      continue;
    }
    int filled = 0, track = 0;
    for (int x = 0; x < g.width; ++x) {
      auto p = px(f, x, mid);
      if (p == kFill) ++filled;
      if (p == kTrack) ++track;
      if (x < g.trackLeft || x >= g.trackRight) EXPECT_EQ(p, kBg) << x;
    }
    EXPECT_EQ(filled, c.fill);
    // Every pixel inside the track is either fill or track colour, so the bar's end shows no
    // blended pixel.
    EXPECT_EQ(filled + track, len);
    // Row 351 is background, row 357 is the bar's last row and row 358 is background again.
    EXPECT_EQ(px(f, g.trackLeft, g.trackTop - 1), kBg);
    EXPECT_NE(px(f, g.trackLeft, g.trackTop + g.trackHeight - 1), kBg);
    EXPECT_EQ(px(f, g.trackLeft, g.trackTop + g.trackHeight), kBg) << "the bar is 6 pixels high";
  }
}

TEST(SplashFrame, BoxFilterAveragesPremultipliedColours) {
  // 2 × 2: opaque red, transparent green, opaque blue, half-transparent white.
  Image src{2, 2, false, {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255, 255, 255, 255, 128}};
  // The averages below stay premultiplied: the transparent green pixel contributes nothing even
  // though its green byte is 255.
  Image one = scaleBox(src, 1);
  ASSERT_EQ(one.width, 1);
  // premultiplied sums / 4: red (255+0+0+128)/4, green 0 (transparent adds nothing), blue (255+128)/4.
  auto p = px(one, 0, 0);
  EXPECT_NEAR(p[0], (255 + 128) / 4, 1);
  EXPECT_NEAR(p[1], 128 / 4, 1);
  EXPECT_NEAR(p[2], (255 + 128) / 4, 1);
  // Alpha is averaged plainly: (255 + 0 + 255 + 128) / 4 = 159.
  EXPECT_NEAR(p[3], (255 + 0 + 255 + 128) / 4, 1);
  // Upscaling repeats source pixels.
  Image four = scaleBox(src, 4);
  // Each source pixel becomes a 2 × 2 block: (0,0) and (1,1) come from red, (2,0) from the
  // transparent pixel, whose colour bytes come out as 0, and (0,3) from blue.
  EXPECT_EQ(px(four, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(four, 1, 1), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(four, 2, 0), (std::array<int, 4>{0, 0, 0, 0}));
  EXPECT_EQ(px(four, 0, 3), (std::array<int, 4>{0, 0, 255, 255}));
  // A target size of 0 yields an empty image instead of a division by zero.
  EXPECT_TRUE(scaleBox(src, 0).empty());
  // 3 → 2: columns [0,1) and [1,3).
  Image row{3, 1, false, {0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255}};
  Image two = scaleBox(row, 2);
  EXPECT_EQ(px(two, 0, 0)[0], 0);
  // The second output pixel averages columns 1 and 2: (100 + 200) / 2 = 150.
  EXPECT_NEAR(px(two, 1, 0)[0], 150, 1);
}

TEST(SplashFrame, LogoIsCentredAndBlendedOverTheBackground) {
  Image logo{2, 2, true, std::vector<uint8_t>(16, 0)};
  // top-left opaque white, top-right 50 % white (premultiplied), bottom row transparent.
  for (int c = 0; c < 4; ++c) logo.px[c] = 255;
  for (int c = 0; c < 4; ++c) logo.px[4 + c] = 128;
  // At scale 1.0 the 2 × 2 logo is drawn at its own size, centred: left = (340 − 2) / 2 = 169, top
  // = logoTop 44; -1 leaves out the bar.
  Image f = compose(340, 220, 1.0, logo, -1);
  EXPECT_EQ(px(f, 169, 44), (std::array<int, 4>{255, 255, 255, 255}));
  auto half = px(f, 170, 44);
  // Premultiplied "over": logo 128 plus background 0x0C weighted by 255 − 128 = 127, i.e. 128 + 12
  // × 127 / 255 ≈ 134.
  EXPECT_NEAR(half[0], 128 + 0x0C * 127 / 255, 1);
  // Blending onto the opaque background keeps the result opaque.
  EXPECT_EQ(half[3], 255);
  // The transparent bottom row and the pixels left of and above the logo leave the background as
  // it was.
  EXPECT_EQ(px(f, 169, 45), kBg);
  EXPECT_EQ(px(f, 168, 44), kBg);
  EXPECT_EQ(px(f, 169, 43), kBg);
}

// The carried logo decodes, scales to the drawn size and is centred on the frame at 200 %.
TEST(SplashFrame, TheCarriedLogoIsReadScaledAndDrawn) {
  const embedded::File* icon = nullptr;
  // Looks the icon up by path among the files built into the program; the last match wins.
  for (const auto& f : embedded::web())
    if (f.path == "icon-192.png") icon = &f;
  ASSERT_NE(icon, nullptr);
  auto img = readPng(icon->bytes);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->width, 192);
  EXPECT_EQ(img->height, 192);
  // Shrinks the 192-pixel icon to the 144-pixel logoSize used at scale 2.0.
  Image logo = scaleBox(*img, windowGeometry(2.0).logoSize);
  EXPECT_EQ(logo.width, 144);
  Image f = compose(680, 440, 2.0, logo, 0.5);
  int changed = 0;
  for (int y = 0; y < 440; ++y)
    for (int x = 0; x < 680; ++x)
      if (px(f, x, y) != kBg) {
        ++changed;
        // The logo box is (680 − 144) / 2 = 268 to 412 wide and 88 to 232 high; the bar covers
        // rows 352–357 and columns 120–559.
        bool inLogo = x >= 268 && x < 412 && y >= 88 && y < 232;
        bool inBar = y >= 352 && y < 358 && x >= 120 && x < 560;
        EXPECT_TRUE(inLogo || inBar) << x << "," << y;
      }
  // The bar alone changes 440 × 6 = 2640 pixels, so more than 1000 further changes must come from
  // the logo.
  EXPECT_GT(changed, 440 * 6 + 1000) << "the logo left no mark";
  std::string broken(icon->bytes);
  // Damaging one byte in the middle, cutting the file to 40 bytes, and passing bytes that are not
  // a PNG at all must each make readPng fail.
  broken[broken.size() / 2] ^= 0x55;
  EXPECT_FALSE(readPng(broken));
  EXPECT_FALSE(readPng(broken.substr(0, 40)));
  EXPECT_FALSE(readPng("GIF89a"));
}

TEST(SplashFrame, OnlyAChangeAsksForARepaint) {
  SplashState s("Starting");
  // Setting the text given to the constructor with fraction -1 is no change, so the starting
  // fraction is -1; set answers true only when the text or the fraction differs.
  EXPECT_FALSE(s.set("Starting", -1));
  EXPECT_TRUE(s.set("Updating", -1));
  EXPECT_TRUE(s.set("Updating", 0.5));
  EXPECT_FALSE(s.set("Updating", 0.5));
  EXPECT_EQ(s.get(), (std::pair<std::string, double>{"Updating", 0.5}));
}

#ifndef _WIN32
// Linux has no splash window: none, and the null-safe calls accept it.
TEST(SplashFrame, NoSplashWindowHere) {
  // Without a splash window NewSplash answers null, and Set and Close take the raw pointer, so
  // calling them with null must do nothing.
  auto s = NewSplash("Starting");
  EXPECT_EQ(s, nullptr);
  splash::Set(s.get(), "Updating", 0.5);
  splash::Close(s.get());
}
#endif

}  // namespace
}  // namespace drovelin
