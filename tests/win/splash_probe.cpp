// Shows the splash screen for a screenshot test: opens it, sets a text and a progress, then
// writes where the window is and the frame it should show (composed the same way, as a PPM
// image) into the folder given, and keeps the splash up until a file "done" appears there.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/embedded.h"
#include "shell/png_read.h"
#include "shell/splash.h"
#include "shell/splash_frame.h"

using namespace drovelin;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::filesystem::path dir = argv[1];
  auto s = splash::NewSplash("Checking for updates");
  if (!s) {
    std::ofstream(dir / "result.txt") << "no splash\n";
    return 1;
  }
  s->Set("Updating \xc2\xb7 42%", 0.42);
  Sleep(1500);
  HWND w = FindWindowW(L"DrovelinSplash", L"Drovelin");
  RECT r{};
  if (!w || !GetClientRect(w, &r)) {
    std::ofstream(dir / "result.txt") << "no window\n";
    return 1;
  }
  POINT origin{0, 0};
  ClientToScreen(w, &origin);
  int width = r.right, height = r.bottom;
  double scale = width / 340.0;
  splash::Image logo;
  for (const auto& f : embedded::web())
    if (f.path == "icon-192.png")
      if (auto img = splash::readPng(f.bytes)) logo = splash::scaleBox(*img, static_cast<int>(72 * scale));
  splash::Image frame = splash::compose(width, height, scale, logo, 0.42);
  splash::Geometry g = splash::geometry(width, height, scale);
  {
    std::ofstream ppm(dir / "expected.ppm", std::ios::binary);
    ppm << "P6\n" << width << " " << height << "\n255\n";
    for (size_t i = 0; i < frame.px.size(); i += 4) ppm.write(reinterpret_cast<const char*>(&frame.px[i]), 3);
  }
  std::ofstream(dir / "result.txt") << "window " << origin.x << " " << origin.y << " " << width << " " << height
                                    << " band " << g.textTop << " " << g.textBottom << "\n";
  for (int i = 0; i < 600 && !std::filesystem::exists(dir / "done"); ++i) Sleep(100);
  s->Close();
  return 0;
}
