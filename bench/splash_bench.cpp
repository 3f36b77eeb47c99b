// Splash repaint benchmark: composing one progress frame (background, logo, track and fill, then
// the byte swap to the bitmap's BGRA order, as the window's paint does) at 100 % and 200 %,
// against a plain fill of a buffer of the same size measured in the same run.
// Usage: splash_bench [frames=2000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/embedded.h"
#include "shell/png_read.h"
#include "shell/splash_frame.h"

using namespace drovelin::splash;
using Steady = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 2000;
  Image source;
  for (const auto& f : drovelin::embedded::web())
    if (f.path == "icon-192.png")
      if (auto img = readPng(f.bytes)) source = *img;
  if (source.empty()) {
    std::fprintf(stderr, "no logo\n");
    return 1;
  }
  volatile uint8_t sink = 0;
  for (double scale : {1.0, 2.0}) {
    Geometry g = windowGeometry(scale);
    Image logo = scaleBox(source, g.logoSize);
    auto t0 = Steady::now();
    for (int i = 0; i < frames; ++i) {
      Image f = compose(g.width, g.height, scale, logo, (i % 100) / 100.0);
      for (size_t p = 0; p < f.px.size(); p += 4) std::swap(f.px[p], f.px[p + 2]);
      sink = sink + f.px[(i * 4) % f.px.size()];
    }
    double frame = std::chrono::duration<double>(Steady::now() - t0).count() / frames;
    std::vector<uint8_t> buf(size_t(g.width) * g.height * 4);
    auto t1 = Steady::now();
    for (int i = 0; i < frames; ++i) {
      std::vector<uint8_t> fresh(buf.size());
      for (size_t p = 0; p < fresh.size(); p += 4) {
        fresh[p] = 0x0C, fresh[p + 1] = 0x0D, fresh[p + 2] = 0x0E, fresh[p + 3] = 255;
      }
      sink = sink + fresh[(i * 4) % fresh.size()];
    }
    double fill = std::chrono::duration<double>(Steady::now() - t1).count() / frames;
    std::printf("splash repaint %3.0f %% (%dx%d): %.1f us per frame; plain fill %.1f us; ratio %.2f\n", scale * 100,
                g.width, g.height, frame * 1e6, fill * 1e6, frame / fill);
  }
  return sink == 255 ? 0 : 0;
}
