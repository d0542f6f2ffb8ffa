/*
 * Decodes a JPEG held in memory into packed rows of 8-bit RGB using libjpeg, and exposes pixel
 * lookup by coordinate.
 */
#pragma once
// Decodes a JPEG in memory to RGB for tests that look at what the capture wrote.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

#include <jpeglib.h>

namespace quorvane::test {

struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;

  std::array<int, 3> at(int x, int y) const {
    // Three bytes per pixel in row order: at width 4, pixel (1, 2) starts at (2 * 4 + 1) * 3 = 27;
    // x and y must lie inside the image.
    const uint8_t* p = rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

inline DecodedJpeg decode_jpeg(std::string_view bytes) {
  DecodedJpeg out;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // Set after the header is read and before decompression starts, so libjpeg converts whatever
  // colour space the file holds to RGB.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // The output dimensions are known only once jpeg_start_decompress has run.
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // Each call writes one scanline straight into its place in rgb, at scanline times width times
    // 3.
    JSAMPROW row = out.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

}  // namespace quorvane::test
