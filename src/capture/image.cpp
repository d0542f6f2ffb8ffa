#include "capture/image.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

#include "core/parallel_rows.hpp"

namespace quorvane::capture {

namespace {

// Nearest integer, halves away from zero, saturated into u32 (NaN and negatives give 0), never 0.
uint32_t round_side(float value) {
  float r = std::round(value);
  uint32_t side = 0;
  if (!(r > 0.0f)) {
    side = 0;
  } else if (r >= 4294967296.0f) {
    side = std::numeric_limits<uint32_t>::max();
  } else {
    side = static_cast<uint32_t>(r);
  }
  return side == 0 ? 1 : side;
}

// The float nearest 16/9; a ratio equal to it counts as not wider.
constexpr float kBoxRatio = std::bit_cast<float>(0x3FE38E39u);

}  // namespace

Size fit_size(uint32_t width, uint32_t height) {
  if (width <= kBoxWidth && height <= kBoxHeight) return {width, height};
  float ratio = static_cast<float>(width) / static_cast<float>(height);
  if (ratio > kBoxRatio) return {kBoxWidth, round_side(static_cast<float>(kBoxWidth) / ratio)};
  return {round_side(ratio * static_cast<float>(kBoxHeight)), kBoxHeight};
}

uint32_t thumb_height(uint32_t width, uint32_t height) {
  float ratio = static_cast<float>(width) / static_cast<float>(height);
  return round_side(static_cast<float>(kThumbWidth) / ratio);
}

namespace {

// Taps of one output pixel along one axis: the source range [first, first + count) and its
// normalised weights.
struct Taps {
  uint32_t first = 0;
  uint32_t count = 0;
  uint32_t offset = 0;  // into Kernel::weights
};

struct Kernel {
  std::vector<Taps> taps;
  std::vector<float> weights;
  uint32_t max_count = 0;
};

float triangle(float x) {
  float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

// The source window of an output pixel is its centre mapped into the source, plus or minus one
// source pixel widened by the reduction factor; windows that reach past an edge are cut at the
// edge and their weights renormalised, so edge pixels are not repeated.
Kernel make_kernel(uint32_t src_len, uint32_t dst_len) {
  Kernel k;
  k.taps.resize(dst_len);
  const float ratio = static_cast<float>(src_len) / static_cast<float>(dst_len);
  const float scale = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * scale;
  const int64_t last = static_cast<int64_t>(src_len);
  for (uint32_t out = 0; out < dst_len; ++out) {
    float centre = (static_cast<float>(out) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    left = std::clamp<int64_t>(left, 0, last - 1);
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
    right = std::clamp<int64_t>(right, left + 1, last);
    centre -= 0.5f;
    Taps& t = k.taps[out];
    t.first = static_cast<uint32_t>(left);
    t.count = static_cast<uint32_t>(right - left);
    t.offset = static_cast<uint32_t>(k.weights.size());
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      float w = triangle((static_cast<float>(i) - centre) / scale);
      k.weights.push_back(w);
      sum += w;
    }
    for (uint32_t i = 0; i < t.count; ++i) k.weights[t.offset + i] /= sum;
    k.max_count = std::max(k.max_count, t.count);
  }
  return k;
}

// One vertical output row: the weighted sum of the source rows, kept in float.
__attribute__((target_clones("avx2", "default")))
void vertical_row(const uint8_t* src, size_t stride, const Taps& taps, const float* weights, float* acc,
                  size_t n) {
  std::fill(acc, acc + n, 0.0f);
  for (uint32_t k = 0; k < taps.count; ++k) {
    const uint8_t* row = src + (static_cast<size_t>(taps.first) + k) * stride;
    const float w = weights[taps.offset + k];
    for (size_t j = 0; j < n; ++j) acc[j] += static_cast<float>(row[j]) * w;
  }
}

using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));
using Byte4 = uint8_t __attribute__((vector_size(4)));

// The horizontal taps with the same count for every output pixel: windows are padded with zero
// weights, before the real taps, which leaves every sum exactly as it was (0 + p * 0 adds nothing).
struct PaddedKernel {
  uint32_t count = 0;
  std::vector<uint32_t> first;
  std::vector<float> weights;  // count per output pixel
};

PaddedKernel pad(const Kernel& k, uint32_t src_len) {
  PaddedKernel p;
  p.count = k.max_count;
  p.first.resize(k.taps.size());
  p.weights.assign(k.taps.size() * p.count, 0.0f);
  for (size_t x = 0; x < k.taps.size(); ++x) {
    const Taps& t = k.taps[x];
    uint32_t extra = p.count - t.count;
    // Extra taps go in front; where that would start before the first source pixel the window
    // is moved right and the zeros go behind instead.
    uint32_t lead = std::min(extra, t.first);
    if (t.first + t.count + (extra - lead) > src_len) lead = extra;
    p.first[x] = t.first - lead;
    for (uint32_t i = 0; i < t.count; ++i) p.weights[x * p.count + lead + i] = k.weights[t.offset + i];
  }
  return p;
}

template <uint32_t N>
inline Float4 weighted_sum(const float* in, uint32_t first, const float* w, uint32_t n) {
  Float4 acc = {0.0f, 0.0f, 0.0f, 0.0f};
  const uint32_t count = N ? N : n;
  for (uint32_t k = 0; k < count; ++k) {
    Float4 p;
    std::memcpy(&p, in + (static_cast<size_t>(first) + k) * 4, sizeof p);
    acc += p * w[k];
  }
  return acc;
}

template <uint32_t N>
void horizontal_row_n(const float* in, const PaddedKernel& kernel, uint8_t* out) {
  const size_t width = kernel.first.size();
  const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f}, top = {255.0f, 255.0f, 255.0f, 255.0f};
  for (size_t x = 0; x < width; ++x) {
    Float4 acc = weighted_sum<N>(in, kernel.first[x], kernel.weights.data() + x * kernel.count, kernel.count);
    // Clamped, then rounded half away from zero exactly: the whole part plus one when the
    // fraction is at least a half (adding 0.5 first would round 0.49999997 up).
    acc = acc < zero ? zero : acc;
    acc = acc > top ? top : acc;
    Int4 whole = __builtin_convertvector(acc, Int4);
    Float4 fraction = acc - __builtin_convertvector(whole, Float4);
    whole -= (fraction >= 0.5f);
    Byte4 bytes = __builtin_convertvector(whole, Byte4);
    std::memcpy(out + x * 4, &bytes, sizeof bytes);
  }
}

// One horizontal output row from a vertical row of float RGBA pixels; the common tap counts get a
// loop the compiler unrolls.
__attribute__((target_clones("avx2", "default")))
void horizontal_row(const float* in, const PaddedKernel& kernel, uint8_t* out) {
  switch (kernel.count) {
    case 2: return horizontal_row_n<2>(in, kernel, out);
    case 3: return horizontal_row_n<3>(in, kernel, out);
    case 4: return horizontal_row_n<4>(in, kernel, out);
    case 5: return horizontal_row_n<5>(in, kernel, out);
    case 6: return horizontal_row_n<6>(in, kernel, out);
    default: return horizontal_row_n<0>(in, kernel, out);
  }
}

}  // namespace

RgbaImage resize(const RgbaImage& src, uint32_t width, uint32_t height) {
  if (width == src.width && height == src.height) return src;
  RgbaImage dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(static_cast<size_t>(width) * height * 4);
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return dst;
  const Kernel vertical = make_kernel(src.height, height);
  const PaddedKernel horizontal = pad(make_kernel(src.width, width), src.width);
  const size_t stride = static_cast<size_t>(src.width) * 4;
  // Each output row needs only its own vertical row, so the float picture between the passes is
  // never held whole (it would be 64 MB for a 4K screen).
  auto rows = [&](uint32_t from, uint32_t to) {
    std::vector<float> row(stride);
    for (uint32_t y = from; y < to; ++y) {
      vertical_row(src.pixels.data(), stride, vertical.taps[y], vertical.weights.data(), row.data(), stride);
      horizontal_row(row.data(), horizontal, dst.pixels.data() + static_cast<size_t>(y) * width * 4);
    }
  };
  // Rows are independent; a screen-sized resize is split over a few threads, a thumbnail is not
  // worth one.
  for_each_row_range(height, uint64_t{height} * (src.width + width) * vertical.max_count, 8'000'000, rows);
  return dst;
}

namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's default ends the process; an encoder failure must come back as a value instead.
[[noreturn]] void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_output_message(j_common_ptr) {}

struct VectorDestination {
  jpeg_destination_mgr pub;
  std::vector<uint8_t>* out;
  size_t initial;
};

void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  d->pub.next_output_byte = d->out->data();
  d->pub.free_in_buffer = d->out->size();
}

boolean dest_grow(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  size_t used = d->out->size();
  try {
    d->out->resize(used * 2);
  } catch (const std::bad_alloc&) {
    cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  d->pub.next_output_byte = d->out->data() + used;
  d->pub.free_in_buffer = d->out->size() - used;
  return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<VectorDestination*>(cinfo->dest);
  d->out->resize(d->out->size() - d->pub.free_in_buffer);
}

// Holds nothing with a destructor between setjmp and the libjpeg calls, so the longjmp of an
// encoder error skips no clean-up.
bool encode_into(const RgbaImage& image, int quality, VectorDestination* dest, ErrorManager* err) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = on_error_exit;
  err->pub.output_message = on_output_message;
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest->pub.init_destination = dest_init;
  dest->pub.empty_output_buffer = dest_grow;
  dest->pub.term_destination = dest_term;
  cinfo.dest = &dest->pub;

  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  // The encoder reads the RGBA rows directly and skips alpha; the result is that of an RGB copy.
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = static_cast<size_t>(image.width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(image.pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg(const RgbaImage& image, uint8_t quality) {
  if (image.pixels.size() < static_cast<size_t>(image.width) * image.height * 4) {
    return fail("invalid image buffer");
  }
  std::vector<uint8_t> out;
  // One reservation of width x height bytes, as large as a quality-80 screen usually needs.
  uint32_t reserve = image.width * image.height;
  out.resize(std::max<size_t>(reserve, 1024));
  VectorDestination dest{};
  dest.out = &out;
  ErrorManager err{};
  if (!encode_into(image, quality, &dest, &err)) return fail(err.message);
  return out;
}

}  // namespace quorvane::capture
