/*
 * Decodes a PNG byte string into an RGBA Image with premultiplied left false, in three passes. It
 * walks the chunks, taking the size from IHDR and concatenating every IDAT body. It inflates that
 * data with zlib into rows of one filter byte plus width × 4 bytes, then undoes each row's filter
 * against the decoded row above. Every rejection is an InvalidInput error whose text starts with
 * "png: ".
 */
#include "shell/png_read.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

namespace drovelin::splash {

namespace {
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

Result<Image> readPng(std::string_view bytes) {
  auto bad = [](const char* why) { return fail(Error(std::string("png: ") + why, ErrorKind::InvalidInput)); };
  const auto* d = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if (n < 8 || std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) != 0) return bad("not a PNG image");
  uint32_t width = 0, height = 0;
  std::string idat;
  // Besides its body, each chunk takes 12 bytes: length, type and checksum. The loop ends once
  // fewer than 12 bytes remain, and chunks of other types are stepped over.
  for (size_t pos = 8; pos + 12 <= n;) {
    uint32_t len = be32(d + pos);
    // Here pos + 12 ≤ n, so n - pos - 12 cannot wrap, and comparing len against it avoids
    // overflowing pos + 12 + len.
    if (len > n - pos - 12) return bad("a chunk runs past the end");
    std::string_view kind(reinterpret_cast<const char*>(d + pos + 4), 4);
    const unsigned char* body = d + pos + 8;
    if (kind == "IHDR") {
      if (len != 13) return bad("bad header");
      width = be32(body), height = be32(body + 4);
      if (body[8] != 8 || body[9] != 6 || body[12] != 0) return bad("only 8-bit RGBA non-interlaced images are read");
      // The 4096 limit bounds the inflate buffer to (4096 × 4 + 1) × 4096 = 67,112,960 bytes.
      if (width == 0 || height == 0 || width > 4096 || height > 4096) return bad("bad size");
    } else if (kind == "IDAT") {
      idat.append(reinterpret_cast<const char*>(body), len);
    } else if (kind == "IEND") {
      break;
    }
    pos += 12 + len;
  }
  if (!width) return bad("no header");
  const size_t stride = size_t(width) * 4;
  std::string raw((stride + 1) * height, '\0');
  uLongf rawLen = static_cast<uLongf>(raw.size());
  // The inflated data must fill the buffer exactly, so a short or long stream is refused.
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawLen, reinterpret_cast<const Bytef*>(idat.data()),
                 static_cast<uLong>(idat.size())) != Z_OK ||
      rawLen != raw.size())
    return bad("bad image data");
  Image img;
  img.width = int(width), img.height = int(height);
  img.px.resize(stride * height);
  std::vector<uint8_t> prev(stride, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const auto* in = reinterpret_cast<const uint8_t*>(raw.data()) + y * (stride + 1);
    uint8_t* out = &img.px[y * stride];
    uint8_t f = in[0];
    for (size_t i = 0; i < stride; ++i) {
      // a is the same channel one pixel to the left (0 for the first pixel), b is the byte above
      // and c is above-left. The first row sees zeros above through prev.
      int a = i >= 4 ? out[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0, v = in[i + 1];
      switch (f) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          break;
        }
        default: return bad("bad row filter");
      }
      // Sums wrap modulo 256: a raw 200 with a = 100 under filter 1 gives 300, stored as 44.
      out[i] = uint8_t(v);
    }
    std::memcpy(prev.data(), out, stride);
  }
  return img;
}

}  // namespace drovelin::splash
