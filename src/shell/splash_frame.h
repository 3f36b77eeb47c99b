// The splash screen's picture, composed as plain RGBA by a function of the window's size, its
// DPI scale, the logo and the progress, so the same frame is drawn by the window and checked by
// tests. Only the line of text is drawn by the system on top (inside textBand()).
//
// Thread use: plain functions; SplashState may be shared between threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace drovelin::splash {

// RGBA, 8 bits per channel, rows top to bottom. `premultiplied` tells how the colour is stored.
struct Image {
  int width = 0, height = 0;
  bool premultiplied = false;
  std::vector<uint8_t> px;
  bool empty() const { return width <= 0 || height <= 0; }
  const uint8_t* at(int x, int y) const { return &px[(size_t(y) * width + x) * 4]; }
};

// Logical pixels × scale, rounded to the nearest whole pixel (halves up).
int scaled(double logical, double scale);

struct Geometry {
  int width, height;           // the window
  int logoSize, logoTop;       // the logo's square side and top edge
  int trackLeft, trackRight;   // the progress track's horizontal extent
  int trackTop, trackHeight;
  int textTop, textBottom;     // the band the text is drawn in
};
// The layout for a client area of width × height at `scale` (the window is 340 × 220 logical).
Geometry geometry(int width, int height, double scale);
// The window size for a scale, as the centred rectangle gives it (int(340 × scale) × int(220 × scale)).
Geometry windowGeometry(double scale);

// Scales to n × n with a box filter over alpha-premultiplied 16-bit colours (n < 1: empty).
Image scaleBox(const Image& src, int n);

// The whole frame: background, the logo blended over it centred at the logo's top, and, when
// `frac` ≥ 0, the track and over it the fill (min(frac, 1) of the track). Opaque RGBA.
Image compose(int width, int height, double scale, const Image& logo, double frac);

// The text and progress shared between the caller and the splash window.
class SplashState {
 public:
  explicit SplashState(std::string text) : text_(std::move(text)) {}
  // Stores both; true when either differs from before (only then is a repaint needed).
  bool set(const std::string& text, double frac);
  std::pair<std::string, double> get() const;

 private:
  mutable std::mutex mu_;  // guards: text_, frac_
  std::string text_;
  double frac_ = -1;
};

}  // namespace drovelin::splash
