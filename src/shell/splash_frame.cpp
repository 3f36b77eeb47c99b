/*
 * Builds the splash frame in memory. geometry derives every layout edge from logical pixels and
 * the DPI scale, scaleBox shrinks the logo to a square by premultiplied averaging, and compose
 * paints the background, logo and progress track into an opaque RGBA image. SplashState is the one
 * stateful part: a mutex-guarded text and fraction whose set reports whether a repaint is due.
 */
#include "shell/splash_frame.h"

#include <algorithm>
#include <cmath>

namespace drovelin::splash {

namespace {
constexpr uint8_t kBackground[3] = {0x0C, 0x0D, 0x0E};
constexpr uint8_t kTrack[3] = {0x26, 0x29, 0x2D};
constexpr uint8_t kFill[3] = {0xFF, 0x66, 0x00};

// Edges are clamped to the image, so rectangles partly outside it are cut, and an empty or
// inverted range draws nothing.
void fillRect(Image& img, int x0, int y0, int x1, int y1, const uint8_t rgb[3]) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, img.width), y1 = std::min(y1, img.height);
  for (int y = y0; y < y1; ++y) {
    uint8_t* p = &img.px[(size_t(y) * img.width + x0) * 4];
    for (int x = x0; x < x1; ++x, p += 4) {
      p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
    }
  }
}
}  // namespace

int scaled(double logical, double scale) { return static_cast<int>(std::floor(logical * scale + 0.5)); }

Geometry geometry(int width, int height, double scale) {
  Geometry g{};
  g.width = width, g.height = height;
  // The logo side truncates while the other edges round. At scale 1.5, 72 × 1.5 gives 108, and
  // scaled(44, 1.5) gives 66.
  g.logoSize = static_cast<int>(72 * scale);
  g.logoTop = scaled(44, scale);
  g.trackLeft = scaled(60, scale);
  g.trackRight = width - scaled(60, scale);
  g.trackTop = scaled(176, scale);
  // A thin scale keeps the track visible: at 0.4, scaled(3) is floor(1.7) = 1, raised to 2.
  g.trackHeight = std::max(2, scaled(3, scale));
  g.textTop = scaled(136, scale);
  g.textBottom = scaled(162, scale);
  return g;
}

Geometry windowGeometry(double scale) {
  return geometry(static_cast<int>(340 * scale), static_cast<int>(220 * scale), scale);
}

Image scaleBox(const Image& src, int n) {
  Image out;
  if (n < 1 || src.empty()) return out;
  out.width = out.height = n;
  out.premultiplied = true;
  out.px.assign(size_t(n) * n * 4, 0);
  // Maps output index j to the source range [j·size/n, (j+1)·size/n), widened to at least one
  // pixel when enlarging. For example, size 100 and n = 72 give [0, 1) for j = 0 and [98, 100) for
  // j = 71.
  auto span = [n](int j, int size) {
    int a = int(int64_t(j) * size / n);
    int b = std::max(int(int64_t(j + 1) * size / n), a + 1);
    return std::pair{a, std::min(b, size)};
  };
  for (int oy = 0; oy < n; ++oy) {
    auto [y0, y1] = span(oy, src.height);
    for (int ox = 0; ox < n; ++ox) {
      auto [x0, x1] = span(ox, src.width);
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const uint8_t* p = src.at(x, y);
          // Channels are widened to 16 bits by × 0x101, so 255 becomes 65535. A straight colour is
          // then premultiplied: (255, 0, 0, 128) gives red 65535 × 32896 / 65535 = 32896.
          uint32_t a16 = p[3] * 0x101u;
          for (int c = 0; c < 3; ++c) {
            uint32_t v16 = p[c] * 0x101u;
            sum[c] += src.premultiplied ? v16 : v16 * a16 / 0xFFFF;
          }
          sum[3] += a16;
        }
      }
      uint64_t count = uint64_t(y1 - y0) * (x1 - x0);
      uint8_t* o = &out.px[(size_t(oy) * n + ox) * 4];
      // The mean over the box is shifted back to 8 bits, so the red above becomes 128. The output
      // is always premultiplied.
      for (int c = 0; c < 4; ++c) o[c] = static_cast<uint8_t>((sum[c] / count) >> 8);
    }
  }
  return out;
}

Image compose(int width, int height, double scale, const Image& logo, double frac) {
  Image img;
  if (width <= 0 || height <= 0) return img;
  img.width = width, img.height = height;
  img.px.resize(size_t(width) * height * 4);
  fillRect(img, 0, 0, width, height, kBackground);
  Geometry g = geometry(width, height, scale);
  if (!logo.empty()) {
    int left = (width - logo.width) / 2;
    for (int y = 0; y < logo.height; ++y) {
      int dy = g.logoTop + y;
      if (dy < 0 || dy >= height) continue;
      for (int x = 0; x < logo.width; ++x) {
        int dx = left + x;
        if (dx < 0 || dx >= width) continue;
        const uint8_t* s = logo.at(x, y);
        uint8_t* d = &img.px[(size_t(dy) * width + dx) * 4];
        uint32_t a = s[3];
        for (int c = 0; c < 3; ++c) {
          // Straight logo colours are premultiplied with rounding. The result is source-over on
          // the opaque background, whose alpha fillRect already set to 255.
          uint32_t sc = logo.premultiplied ? s[c] : (s[c] * a + 127) / 255;
          d[c] = static_cast<uint8_t>(sc + (d[c] * (255 - a) + 127) / 255);
        }
      }
    }
  }
  if (frac >= 0) {
    int y1 = g.trackTop + g.trackHeight;
    fillRect(img, g.trackLeft, g.trackTop, g.trackRight, y1, kTrack);
    int len = std::max(0, g.trackRight - g.trackLeft);
    // The fill rounds to whole pixels and clamps frac at 1. At scale 1 the track is 280 - 60 = 220
    // pixels wide, so frac 0.5 fills 110.
    int fill = static_cast<int>(std::floor(len * std::min(frac, 1.0) + 0.5));
    fillRect(img, g.trackLeft, g.trackTop, g.trackLeft + fill, y1, kFill);
  }
  return img;
}

bool SplashState::set(const std::string& text, double frac) {
  std::lock_guard lock(mu_);
  // The fraction is compared exactly, so any change in value, however small, counts as a change.
  bool changed = text != text_ || frac != frac_;
  text_ = text;
  frac_ = frac;
  return changed;
}

std::pair<std::string, double> SplashState::get() const {
  std::lock_guard lock(mu_);
  return {text_, frac_};
}

}  // namespace drovelin::splash
