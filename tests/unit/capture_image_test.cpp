// Fit arithmetic, the triangle resize and the JPEG encoder of the screenshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "capture/image.hpp"
#include "support/jpeg_reader.hpp"

namespace quorvane::capture {
namespace {

struct FitRow {
  const char* name;
  Size captured;
  Size stored;
  uint32_t thumb_height;
};

class FitTable : public testing::TestWithParam<FitRow> {};

TEST_P(FitTable, StoredAndThumbnailSizes) {
  const FitRow& row = GetParam();
  Size stored = fit_size(row.captured.width, row.captured.height);
  EXPECT_EQ(stored, row.stored);
  EXPECT_EQ(thumb_height(stored.width, stored.height), row.thumb_height);
}

INSTANTIATE_TEST_SUITE_P(
    Capture, FitTable,
    testing::Values(FitRow{"Box", {1920, 1080}, {1920, 1080}, 124}, FitRow{"Laptop", {1366, 768}, {1366, 768}, 124},
                    FitRow{"FiveByFour", {1280, 1024}, {1280, 1024}, 176},
                    FitRow{"RatioEqualsConstant", {2560, 1440}, {1920, 1080}, 124},
                    FitRow{"FourK", {3840, 2160}, {1920, 1080}, 124},
                    FitRow{"OnePixelWide", {1921, 1080}, {1920, 1079}, 124},
                    FitRow{"Wide2400", {3840, 1600}, {1920, 800}, 92}, FitRow{"Wide3440", {3440, 1440}, {1920, 804}, 92},
                    FitRow{"SuperWide", {5120, 1440}, {1920, 540}, 62},
                    FitRow{"SixteenTen", {1920, 1200}, {1728, 1080}, 138},
                    FitRow{"Retina", {2880, 1800}, {1728, 1080}, 138},
                    FitRow{"FourThree", {1600, 1200}, {1440, 1080}, 165},
                    FitRow{"ThreeTwo", {2736, 1824}, {1620, 1080}, 147},
                    FitRow{"PortraitHalfRoundsUp", {1080, 1920}, {608, 1080}, 391},
                    FitRow{"SmallerThanBox", {300, 200}, {300, 200}, 147},
                    FitRow{"NarrowerThanThumbnail", {100, 1000}, {100, 1000}, 2200},
                    FitRow{"ExtremeWideFloorsAtOne", {65535, 1}, {1920, 1}, 1}),
    [](const testing::TestParamInfo<FitRow>& info) { return std::string(info.param.name); });

RgbaImage flat(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  RgbaImage img{w, h, {}};
  for (uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, a});
  return img;
}

// One row of red values, other channels zero and alpha 255.
RgbaImage red_row(std::vector<uint8_t> reds) {
  RgbaImage img{static_cast<uint32_t>(reds.size()), 1, {}};
  for (uint8_t r : reds) img.pixels.insert(img.pixels.end(), {r, 0, 0, 255});
  return img;
}

std::vector<int> reds_of(const RgbaImage& img) {
  std::vector<int> out;
  for (size_t i = 0; i < img.pixels.size(); i += 4) out.push_back(img.pixels[i]);
  return out;
}

TEST(CaptureResize, FlatStaysFlatWhenShrinkingAndEnlarging) {
  const Size targets[] = {{3, 2}, {1, 1}, {10, 9}, {220, 3}, {7, 5}};
  for (Size target : targets) {
    RgbaImage out = resize(flat(7, 5, 12, 200, 255, 77), target.width, target.height);
    ASSERT_EQ(out.width, target.width);
    ASSERT_EQ(out.height, target.height);
    ASSERT_EQ(out.pixels.size(), size_t{target.width} * target.height * 4);
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_EQ(out.pixels[i], 12);
      ASSERT_EQ(out.pixels[i + 1], 200);
      ASSERT_EQ(out.pixels[i + 2], 255);
      ASSERT_EQ(out.pixels[i + 3], 77);
    }
  }
}

TEST(CaptureResize, SameSizeIsAnExactCopy) {
  RgbaImage img{3, 2, {}};
  for (uint8_t i = 0; i < 24; ++i) img.pixels.push_back(static_cast<uint8_t>(i * 11));
  RgbaImage out = resize(img, 3, 2);
  EXPECT_EQ(out.pixels, img.pixels);
}

TEST(CaptureResize, ShrinkCutsTheWindowAtTheEdgeAndRenormalises) {
  // Windows of two source pixels either side (the factor is 2); the second output pixel's window
  // runs past the right edge, so it is cut and its weights sum to 1 again (117); repeating the
  // edge pixel instead would give 108.
  EXPECT_EQ(reds_of(resize(red_row({0, 100, 200, 40}), 2, 1)), (std::vector<int>{71, 117}));
}

TEST(CaptureResize, EnlargeInterpolatesAndRoundsHalvesUp) {
  EXPECT_EQ(reds_of(resize(red_row({0, 200}), 4, 1)), (std::vector<int>{0, 50, 150, 200}));
  // 0.5 and 1.5 round away from zero.
  EXPECT_EQ(reds_of(resize(red_row({0, 2}), 4, 1)), (std::vector<int>{0, 1, 2, 2}));
}

TEST(CaptureResize, VerticalMatchesHorizontal) {
  RgbaImage column{1, 4, {}};
  for (uint8_t r : {0, 100, 200, 40}) column.pixels.insert(column.pixels.end(), {r, 0, 0, 255});
  EXPECT_EQ(reds_of(resize(column, 1, 2)), (std::vector<int>{71, 117}));
}

struct Decoded {
  int width = 0, height = 0, components = 0;
  bool jfif = false;
  int jfif_major = 0, jfif_minor = 0, density_unit = -1, x_density = 0, y_density = 0;
  bool progressive = true, arithmetic = true;
  std::vector<std::pair<int, int>> sampling;
  std::vector<std::vector<int>> quant;
  std::vector<uint8_t> dc_bits_luma, dc_bits_chroma;
  std::vector<uint8_t> rgb;
};

Decoded decode(const std::vector<uint8_t>& bytes) {
  Decoded d;
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  d.width = static_cast<int>(cinfo.image_width);
  d.height = static_cast<int>(cinfo.image_height);
  d.components = cinfo.num_components;
  d.jfif = cinfo.saw_JFIF_marker;
  d.jfif_major = cinfo.JFIF_major_version;
  d.jfif_minor = cinfo.JFIF_minor_version;
  d.density_unit = cinfo.density_unit;
  d.x_density = cinfo.X_density;
  d.y_density = cinfo.Y_density;
  d.progressive = cinfo.progressive_mode;
  d.arithmetic = cinfo.arith_code;
  for (int c = 0; c < cinfo.num_components; ++c) {
    d.sampling.emplace_back(cinfo.comp_info[c].h_samp_factor, cinfo.comp_info[c].v_samp_factor);
  }
  for (int t = 0; t < 2; ++t) {
    std::vector<int> q;
    if (cinfo.quant_tbl_ptrs[t]) {
      for (int i = 0; i < 64; ++i) q.push_back(cinfo.quant_tbl_ptrs[t]->quantval[i]);
    }
    d.quant.push_back(q);
  }
  if (cinfo.dc_huff_tbl_ptrs[0]) d.dc_bits_luma.assign(cinfo.dc_huff_tbl_ptrs[0]->bits + 1, cinfo.dc_huff_tbl_ptrs[0]->bits + 17);
  if (cinfo.dc_huff_tbl_ptrs[1]) d.dc_bits_chroma.assign(cinfo.dc_huff_tbl_ptrs[1]->bits + 1, cinfo.dc_huff_tbl_ptrs[1]->bits + 17);
  jpeg_destroy_decompress(&cinfo);
  d.rgb = test::decode_jpeg(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).rgb;
  return d;
}

// T.81 Annex K example tables, in natural (row-major) order.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                             99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

std::vector<int> scaled(const int* table, int quality) {
  std::vector<int> out;
  for (int i = 0; i < 64; ++i) out.push_back(std::clamp((table[i] * (200 - 2 * quality) + 50) / 100, 1, 255));
  return out;
}

RgbaImage gradient(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, {}};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      img.pixels.insert(img.pixels.end(), {static_cast<uint8_t>(x * 255 / (w - 1)), static_cast<uint8_t>(y * 255 / (h - 1)),
                                           static_cast<uint8_t>(128), static_cast<uint8_t>(x % 2 ? 0 : 255)});
    }
  }
  return img;
}

class JpegQuality : public testing::TestWithParam<int> {};

TEST_P(JpegQuality, DecodesBackAsBaselineJfif444WithScaledAnnexKTables) {
  const int quality = GetParam();
  RgbaImage img = gradient(64, 48);
  auto bytes = encode_jpeg(img, static_cast<uint8_t>(quality));
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_GT(bytes->size(), 4u);
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[1], 0xD8);
  // A baseline frame header (SOF0) and no other frame type.
  bool sof0 = false, other_sof = false;
  for (size_t i = 0; i + 1 < bytes->size(); ++i) {
    if ((*bytes)[i] != 0xFF) continue;
    uint8_t m = (*bytes)[i + 1];
    if (m == 0xC0) sof0 = true;
    if (m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) other_sof = true;
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(other_sof);

  Decoded d = decode(*bytes);
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 48);
  EXPECT_EQ(d.components, 3);
  EXPECT_TRUE(d.jfif);
  EXPECT_EQ(d.jfif_major, 1);
  EXPECT_EQ(d.jfif_minor, 2);
  EXPECT_EQ(d.density_unit, 0);
  EXPECT_EQ(d.x_density, 1);
  EXPECT_EQ(d.y_density, 1);
  EXPECT_FALSE(d.progressive);
  EXPECT_FALSE(d.arithmetic);
  EXPECT_EQ(d.sampling, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}));
  EXPECT_EQ(d.quant[0], scaled(kLuma, quality));
  EXPECT_EQ(d.quant[1], scaled(kChroma, quality));
  // The standard DC tables of Annex K.3 (an optimised table would differ).
  EXPECT_EQ(d.dc_bits_luma, (std::vector<uint8_t>{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(d.dc_bits_chroma, (std::vector<uint8_t>{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}));

  // Alpha is dropped, not blended: the colours come back close to the source.
  int worst = 0;
  for (size_t p = 0; p < 64 * 48; ++p) {
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int{d.rgb[p * 3 + c]} - int{img.pixels[p * 4 + c]}));
  }
  EXPECT_LE(worst, 12);
}

INSTANTIATE_TEST_SUITE_P(Capture, JpegQuality, testing::Values(80, 60));

TEST(CaptureJpeg, SidesTheEncoderRefusesComeBackAsItsErrorText) {
  auto empty = encode_jpeg(RgbaImage{0, 0, {}}, 80);
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().empty());

  auto tall = encode_jpeg(flat(1, 70000, 1, 2, 3, 4), 60);
  ASSERT_FALSE(tall);
  EXPECT_NE(tall.error().find("65500"), std::string::npos) << tall.error();

  auto fine = encode_jpeg(flat(1, 1, 1, 2, 3, 4), 60);
  EXPECT_TRUE(fine);
}

TEST(CaptureJpeg, ShortBufferIsRefused) {
  RgbaImage img{4, 4, std::vector<uint8_t>(10)};
  EXPECT_FALSE(encode_jpeg(img, 80));
}

}  // namespace
}  // namespace quorvane::capture

namespace quorvane::capture {
namespace {

// The filter written out plainly, one output value at a time, in the same float arithmetic: the
// fast resize (padded windows, vector loops, rows split over threads) must give the same bytes.
RgbaImage reference_resize(const RgbaImage& src, uint32_t w, uint32_t h) {
  struct Win {
    int64_t left, right;
    std::vector<float> weights;
  };
  auto windows = [](uint32_t src_len, uint32_t dst_len) {
    std::vector<Win> out;
    float ratio = static_cast<float>(src_len) / static_cast<float>(dst_len);
    float scale = ratio < 1.0f ? 1.0f : ratio;
    for (uint32_t o = 0; o < dst_len; ++o) {
      float c = (static_cast<float>(o) + 0.5f) * ratio;
      int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(c - scale)), 0, int64_t{src_len} - 1);
      int64_t right = std::clamp<int64_t>(static_cast<int64_t>(std::ceil(c + scale)), left + 1, src_len);
      c -= 0.5f;
      Win win{left, right, {}};
      float sum = 0.0f;
      for (int64_t i = left; i < right; ++i) {
        float d = std::fabs((static_cast<float>(i) - c) / scale);
        win.weights.push_back(d < 1.0f ? 1.0f - d : 0.0f);
        sum += win.weights.back();
      }
      for (float& x : win.weights) x /= sum;
      out.push_back(win);
    }
    return out;
  };
  auto vw = windows(src.height, h), hw = windows(src.width, w);
  std::vector<float> mid(size_t{src.width} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < src.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        float t = 0.0f;
        for (int64_t i = vw[y].left; i < vw[y].right; ++i) {
          t += static_cast<float>(src.pixels[(size_t(i) * src.width + x) * 4 + c]) * vw[y].weights[size_t(i - vw[y].left)];
        }
        mid[(size_t{y} * src.width + x) * 4 + c] = t;
      }
    }
  }
  RgbaImage out{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        float t = 0.0f;
        for (int64_t i = hw[x].left; i < hw[x].right; ++i) {
          t += mid[(size_t{y} * src.width + size_t(i)) * 4 + c] * hw[x].weights[size_t(i - hw[x].left)];
        }
        out.pixels[(size_t{y} * w + x) * 4 + c] = static_cast<uint8_t>(std::round(std::clamp(t, 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

RgbaImage noise(uint32_t w, uint32_t h, uint32_t seed) {
  RgbaImage img{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  for (auto& b : img.pixels) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return img;
}

struct ResizeCase {
  const char* name;
  Size from;
  Size to;
};

class ResizeMatchesPlainFilter : public testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeMatchesPlainFilter, ByteForByte) {
  const ResizeCase& c = GetParam();
  RgbaImage src = noise(c.from.width, c.from.height, 7);
  RgbaImage fast = resize(src, c.to.width, c.to.height);
  RgbaImage plain = reference_resize(src, c.to.width, c.to.height);
  ASSERT_EQ(fast.pixels.size(), plain.pixels.size());
  EXPECT_TRUE(fast.pixels == plain.pixels);
}

INSTANTIATE_TEST_SUITE_P(Capture, ResizeMatchesPlainFilter,
                         testing::Values(ResizeCase{"ScreenFit", {2560, 1440}, {1920, 1080}},
                                         ResizeCase{"Thumbnail", {1920, 1080}, {220, 124}},
                                         ResizeCase{"OddShrink", {37, 23}, {11, 7}},
                                         ResizeCase{"Enlarge", {13, 9}, {220, 31}},
                                         ResizeCase{"OneSideOnly", {300, 2}, {300, 1}}),
                         [](const testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane::capture
