/*
 * Turns an image path into a named RGBA texture. The leading bytes, or failing those the
 * extension, select a decoder; the decoders check the declared size before allocating pixels and
 * return one common layout. decode_texture then divides out premultiplied alpha, shrinks the image
 * to the target size with a two-pass filter and moves the pixels into the result. Errors travel
 * back through Result, so a caller gets a whole texture or a message.
 */
#include "app/texture_decode.h"
#include "import/libtiff_file.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <system_error>

#include "import/source_files.h"
#include "import/tiff_stream.h"
#include "platform/os_error.h"

namespace brelmanto {

namespace {

constexpr char kSizeMessage[] = "贴图尺寸应介于 1×1 和 16384×16384 之间";
constexpr char kFormatMessage[] = "贴图仅支持 JPG、PNG、TIF";

enum class TextureFormat { kPng, kJpeg, kTiff, kOther, kUnknown };

TextureFormat format_from_signature(const std::uint8_t* b, std::size_t n) {
  auto starts = [&](std::initializer_list<int> sig) {
    // Fewer bytes than the signature is no match, so an empty file ends up as kUnknown.
    if (n < sig.size()) return false;
    std::size_t i = 0;
    for (int v : sig) {
      // A negative entry matches any byte; the RIFF pattern uses four of them to step over the
      // length field before WEBP.
      if (v >= 0 && b[i] != v) return false;
      ++i;
    }
    return true;
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return TextureFormat::kPng;
  if (starts({0xFF, 0xD8, 0xFF})) return TextureFormat::kJpeg;
  // Both byte orders, with version 42 for classic TIFF and 43 for BigTIFF.
  if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42}) || starts({'I', 'I', 43, 0}) || starts({'M', 'M', 0, 43})) {
    return TextureFormat::kTiff;
  }
  // Formats we recognise but do not take.
  if (starts({'G', 'I', 'F', '8'}) || starts({'B', 'M'}) || starts({'R', 'I', 'F', 'F', -1, -1, -1, -1, 'W', 'E', 'B', 'P'}) ||
      starts({0, 0, 1, 0}) || starts({'q', 'o', 'i', 'f'}) || starts({'8', 'B', 'P', 'S'}) || starts({'P', '6'}) ||
      starts({'P', '5'}) || starts({0x76, 0x2F, 0x31, 0x01}) || starts({'#', '?', 'R', 'A', 'D', 'I', 'A', 'N', 'C', 'E'})) {
    // kOther, unlike kUnknown, stops the extension fallback in detect_format: a GIF renamed to
    // .png is refused with the format message and never reaches the PNG decoder.
    return TextureFormat::kOther;
  }
  return TextureFormat::kUnknown;
}

Result<TextureFormat> detect_format(const std::filesystem::path& path, std::uint8_t* head, std::size_t& head_size) {
  auto opened = open_source_file(path);
  if (!opened) return fail(opened.error());
  // A file shorter than 32 bytes gives a smaller count, and head_size tells later readers how much
  // of head was filled.
  const ssize_t got = ::pread(opened->fd.get(), head, 32, 0);
  if (got < 0) return fail(os_error_text(errno));
  head_size = static_cast<std::size_t>(got);
  TextureFormat format = format_from_signature(head, head_size);
  if (format != TextureFormat::kUnknown) return format;
  // With no known signature the extension decides, and the chosen decoder then reports what it
  // cannot read.
  const std::string ext = lowercase_extension(path);
  if (ext == "png") return TextureFormat::kPng;
  if (ext == "jpg" || ext == "jpeg") return TextureFormat::kJpeg;
  if (ext == "tif" || ext == "tiff") return TextureFormat::kTiff;
  return TextureFormat::kUnknown;
}

bool side_ok(std::uint32_t s) { return s >= 1 && s <= kTextureInputLimit; }

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

Result<Rgba> decode_png(const std::filesystem::path& path, const std::uint8_t* head, std::size_t head_size) {
  // The size straight from the header chunk, so that an oversized image is refused before decoding.
  if (auto size = png_declared_size({head, head_size}); size && (!side_ok(size->first) || !side_ok(size->second))) {
    return fail(kSizeMessage);
  }
  auto reader = open_png_reader(path, /*to_rgba8=*/true);
  if (!reader) return fail(reader.error());
  // Checked again on the reader's own dimensions, since the header peek may have found no size.
  if (!side_ok((*reader)->width()) || !side_ok((*reader)->height())) return fail(kSizeMessage);
  auto pixels = (*reader)->read_rgba8();
  if (!pixels) return fail(pixels.error());
  // A failure here discards pixels that were already read, so an image whose end is faulty is
  // refused as a whole.
  if (Status s = (*reader)->finish(); !s) return fail(s.error());
  return Rgba{(*reader)->width(), (*reader)->height(), std::move(*pixels)};
}

// Colour with alpha is copied as stored where the library's own routines would premultiply
// unassociated alpha (RGB at 8 or 16 bits, grey stored band by band) or drop the alpha (grey with
// 16-bit samples): one routine per layout. 16-bit samples are rounded to the nearest 8-bit value.
std::uint32_t pack_rgba(unsigned r, unsigned g, unsigned b, unsigned a) { return r | g << 8 | b << 16 | a << 24; }
// Dividing by 257 maps 65535 to 255 because 65535 = 255 x 257, and adding 128 first rounds: 128
// gives 256 / 257 = 0, 129 gives 257 / 257 = 1.
unsigned to_8_bits(std::uint16_t v) { return (unsigned{v} + 128) / 257; }
unsigned to_8_bits(std::uint8_t v) { return v; }

// One block of interleaved samples of type T: `pixel` packs one pixel from its first sample.
template <typename T, typename Pixel>
void put_interleaved(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t w, std::uint32_t h, std::int32_t fromskew,
                     std::int32_t toskew, unsigned char* pp, Pixel pixel) {
  const int spp = img->samplesperpixel;
  const auto* p = reinterpret_cast<const T*>(pp);
  // fromskew counts pixels while p steps through samples, so it is scaled once here. toskew needs
  // no scaling because cp points at whole packed pixels.
  fromskew *= spp;
  for (; h > 0; --h) {
    for (std::uint32_t x = w; x > 0; --x) {
      *cp++ = pixel(p);
      p += spp;
    }
    // toskew is signed: libtiff passes a negative step when rows have to be written in reverse
    // order.
    cp += toskew;
    p += fromskew;
  }
}

// The parameter list is the one libtiff prescribes for contiguous put routines. The two unnamed
// values are the block's position, which is not needed because cp already points at the
// destination.
template <typename T>
void put_straight_rgba(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t, std::uint32_t, std::uint32_t w,
                       std::uint32_t h, std::int32_t fromskew, std::int32_t toskew, unsigned char* pp) {
  put_interleaved<T>(img, cp, w, h, fromskew, toskew, pp, [](const T* s) {
    return pack_rgba(to_8_bits(s[0]), to_8_bits(s[1]), to_8_bits(s[2]), to_8_bits(s[3]));
  });
}

// Sample 0 is the grey value, repeated into the three colours, and sample 1 is the alpha. Both go
// through the same rounding to 8 bits.
void put_straight_grey16(TIFFRGBAImage* img, std::uint32_t* cp, std::uint32_t, std::uint32_t, std::uint32_t w,
                         std::uint32_t h, std::int32_t fromskew, std::int32_t toskew, unsigned char* pp) {
  put_interleaved<std::uint16_t>(img, cp, w, h, fromskew, toskew, pp, [](const std::uint16_t* s) {
    const unsigned v = to_8_bits(s[0]);
    return pack_rgba(v, v, v, to_8_bits(s[1]));
  });
}

// One block of samples band by band; the library hands grey over as three equal colour planes.
template <typename T>
void put_straight_planes(TIFFRGBAImage*, std::uint32_t* cp, std::uint32_t, std::uint32_t, std::uint32_t w,
                         std::uint32_t h, std::int32_t fromskew, std::int32_t toskew, unsigned char* r8,
                         unsigned char* g8, unsigned char* b8, unsigned char* a8) {
  const auto* r = reinterpret_cast<const T*>(r8);
  const auto* g = reinterpret_cast<const T*>(g8);
  const auto* b = reinterpret_cast<const T*>(b8);
  const auto* a = reinterpret_cast<const T*>(a8);
  for (; h > 0; --h) {
    for (std::uint32_t x = w; x > 0; --x) {
      *cp++ = pack_rgba(to_8_bits(*r++), to_8_bits(*g++), to_8_bits(*b++), to_8_bits(*a++));
    }
    cp += toskew;
    // Each plane holds one sample per pixel, so fromskew applies as it is, without the scaling
    // that put_interleaved does.
    r += fromskew;
    g += fromskew;
    b += fromskew;
    a += fromskew;
  }
}

// Replaces the library's routine where it would change the stored colour or alpha.
void keep_straight_alpha(TIFFRGBAImage& img) {
  // Other sample depths keep the library's own routines, as the replacements exist for 8 and 16
  // bits only.
  if (img.bitspersample != 8 && img.bitspersample != 16) return;
  // The minimum sample counts match what the replacements read: s[0] to s[3] for colour, s[0] and
  // s[1] for grey.
  const bool rgb = img.photometric == PHOTOMETRIC_RGB && img.samplesperpixel >= 4;
  const bool grey = img.photometric == PHOTOMETRIC_MINISBLACK && img.samplesperpixel >= 2;
  const bool wide = img.bitspersample == 16;
  // Interleaved grey is left out of this branch. With 16-bit samples and either kind of alpha it
  // takes the branch below; with 8-bit samples it keeps the library's routine.
  if (img.alpha == EXTRASAMPLE_UNASSALPHA && (rgb || (grey && !img.isContig))) {
    if (img.isContig) img.put.contig = wide ? put_straight_rgba<std::uint16_t> : put_straight_rgba<std::uint8_t>;
    else img.put.separate = wide ? put_straight_planes<std::uint16_t> : put_straight_planes<std::uint8_t>;
  } else if (img.alpha != 0 && grey && wide && img.isContig) {
    img.put.contig = put_straight_grey16;
  }
}

// The file is opened twice: TiffFile supplies tags, size and chunk table for the checks, then
// libtiff decodes the pixels. `associated` is written only when tag 338 is present, so the caller
// must set it to false beforehand.
Result<Rgba> decode_tiff(const std::filesystem::path& path, bool& associated) {
  auto file = TiffFile::open(path);
  if (!file) return fail(file.error());
  if (file->find(338)) {
    auto extra = file->read_u16s(338);
    if (!extra) return fail(extra.error());
    associated = is_associated_alpha(*extra);
  }
  const std::uint32_t width = file->width();
  const std::uint32_t height = file->height();
  if (!side_ok(width) || !side_ok(height)) return fail(kSizeMessage);
  // 16384 x 16384 x 4 is exactly 1073741824 bytes, so the largest permitted square still passes.
  if (std::uint64_t{width} * height * 4 > 1073741824) return fail(kSizeMessage);
  // The decoded image is allocated whole: the chunks must be able to hold it first.
  if (auto table = read_tiff_chunk_table(*file); !table) return fail(table.error());

  LibTiffErrors errors;
  auto opened = open_libtiff(path, 1073741824, errors);
  if (!opened) return fail(opened.error());
  TIFF* tif = opened->get();

  char message[1024] = {};
  TIFFRGBAImage img;
  if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&img, tif, 0, message)) {
    // The handler's last message stands in when libtiff left the buffer empty.
    return fail(message[0] ? message : errors.last);
  }
  // TIFFRGBAImageBegin has chosen the put routines by now and TIFFRGBAImageGet will call them, so
  // the replacement has to happen between the two.
  keep_straight_alpha(img);
  // Without this request libtiff delivers the bottom row first, while TextureImage holds rows top
  // first.
  img.req_orientation = ORIENTATION_TOPLEFT;
  // Decoded straight into the texture's bytes: one packed pixel holds R, G, B, A from its lowest
  // byte up, which is byte order R, G, B, A in memory on a little-endian machine.
  Rgba out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  auto* raster = reinterpret_cast<std::uint32_t*>(out.pixels.data());
  const int ok = TIFFRGBAImageGet(&img, raster, width, height);
  // Releases what Begin allocated before `ok` is tested, so a failed decode frees it too.
  TIFFRGBAImageEnd(&img);
  if (!ok) return fail(errors.last.empty() ? "TIFF decoding failed" : errors.last);
  if constexpr (std::endian::native != std::endian::little) {
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
      // Copied out first, because raster aliases out.pixels and the next four lines overwrite the
      // same bytes.
      const std::uint32_t p = raster[i];
      out.pixels[4 * i + 0] = static_cast<std::uint8_t>(TIFFGetR(p));
      out.pixels[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(p));
      out.pixels[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(p));
      out.pixels[4 * i + 3] = static_cast<std::uint8_t>(TIFFGetA(p));
    }
  }
  return out;
}

// Lets the JPEG decoder do part of the shrinking, which keeps the full-size image out of memory. A
// 16384 x 8192 photo has the target 4096 x 2048 and is therefore decoded with denominator 4.
Result<Rgba> decode_jpeg_texture(const std::filesystem::path& path) {
  auto header = read_jpeg_header(path);
  if (!header) return fail(header.error());
  if (!side_ok(header->width) || !side_ok(header->height)) return fail(kSizeMessage);
  const auto [tw, th] = texture_target_size(header->width, header->height);
  const int denominator = texture_jpeg_scale_denominator(header->width, header->height, tw, th);
  auto image = decode_jpeg(path, denominator);
  if (!image) return fail(image.error());
  const std::size_t count = std::size_t(image->width) * image->height;
  const std::size_t components = image->format == JpegPixelFormat::kGrey8 ? 1 : image->format == JpegPixelFormat::kRgb8 ? 3 : 4;
  // The loop below reads count x components bytes through p without further checks, so this test
  // is what bounds it.
  if (image->pixels.size() < count * components) return fail("JPEG 像素数量与尺寸不一致");
  Rgba out{image->width, image->height, std::vector<std::uint8_t>(count * 4)};
  const std::uint8_t* p = image->pixels.data();
  for (std::size_t i = 0; i < count; ++i, p += components) {
    std::uint8_t* q = out.pixels.data() + 4 * i;
    switch (image->format) {
      case JpegPixelFormat::kGrey8: q[0] = q[1] = q[2] = p[0]; break;
      case JpegPixelFormat::kRgb8: q[0] = p[0], q[1] = p[1], q[2] = p[2]; break;
      case JpegPixelFormat::kCmyk8:
        // Samples count as ink, with 255 as full coverage: 55 with black 155 gives 200 * 100 / 255
        // = 78. Full black gives 0 whatever the other inks are.
        q[0] = static_cast<std::uint8_t>((255 - p[0]) * (255 - p[3]) / 255);
        q[1] = static_cast<std::uint8_t>((255 - p[1]) * (255 - p[3]) / 255);
        q[2] = static_cast<std::uint8_t>((255 - p[2]) * (255 - p[3]) / 255);
        break;
    }
    q[3] = 255;
  }
  return out;
}

// Where each output position takes its inputs from, with normalised triangle weights.
struct Taps {
  // One entry per output. weights[k] belongs to input first[i] + (k - offset[i]), for k from
  // offset[i] up to but not including offset[i + 1].
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> offset;  // into weights; one more entry than outputs
  std::vector<float> weights;
};

// Shrinking 4 inputs to 2 gives ratio and scale 2. Output 0 has its centre at 1.0 and covers
// inputs 0 to 2 with raw weights 0.75, 0.75 and 0.25, which are stored divided by their sum 1.75.
Taps triangle_taps(std::uint32_t src, std::uint32_t dst) {
  Taps taps;
  const double ratio = double(src) / double(dst);
  // When shrinking, the triangle widens with the ratio so that no input is skipped. When
  // enlarging, its radius stays at one input pixel, which is plain bilinear interpolation.
  const double scale = std::max(ratio, 1.0);
  taps.first.resize(dst);
  taps.offset.resize(std::size_t(dst) + 1);
  for (std::uint32_t i = 0; i < dst; ++i) {
    // Positions refer to pixel centres, hence the half; without it the result would shift against
    // the source.
    const double center = (double(i) + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - scale)));
    const auto hi = static_cast<std::int64_t>(std::min(double(src), std::ceil(center + scale)));
    // Outputs differ in their number of inputs, since the range is clipped at the borders, so the
    // start of each run is recorded.
    taps.offset[i] = static_cast<std::uint32_t>(taps.weights.size());
    std::uint32_t first = static_cast<std::uint32_t>(lo);
    double sum = 0;
    std::vector<double> w;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double v = std::max(0.0, 1.0 - std::abs((double(j) + 0.5 - center) / scale));
      w.push_back(v);
      sum += v;
    }
    // Trim zero weights at the front so that `first` is the first contributing input.
    std::size_t start = 0;
    while (start + 1 < w.size() && w[start] == 0) ++start;
    first += static_cast<std::uint32_t>(start);
    std::size_t end = w.size();
    while (end > start + 1 && w[end - 1] == 0) --end;
    // Dividing by the sum keeps brightness level at the borders, where part of the triangle is cut
    // off. Were all weights zero, the trimming would leave one input, which then gets weight 1.
    for (std::size_t k = start; k < end; ++k) taps.weights.push_back(static_cast<float>(sum > 0 ? w[k] / sum : 1.0));
    // `first` never decreases from one output to the next; resize_rgba8_triangle relies on that
    // when it drops old rows.
    taps.first[i] = first;
  }
  taps.offset[dst] = static_cast<std::uint32_t>(taps.weights.size());
  return taps;
}

}  // namespace

// Value 1 is the TIFF code for associated alpha. Only the first entry is consulted, and an empty
// list counts as not premultiplied.
bool is_associated_alpha(std::span<const std::uint16_t> extra_samples) {
  return !extra_samples.empty() && extra_samples[0] == 1;
}

void unpremultiply_rgba8(std::span<std::uint8_t> rgba) {
  // The bound i + 3 leaves an incomplete pixel at the end untouched.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    for (int c = 0; c < 3; ++c) {
      // Adding a / 2 rounds to nearest: colour 64 with alpha 128 gives (16320 + 64) / 128 = 128. A
      // colour above its alpha would exceed 255, as 200 with alpha 100 gives 510, so it is capped
      // before the cast.
      rgba[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (rgba[i + c] * 255u + a / 2) / a));
    }
  }
}

// One factor serves both sides, which keeps the proportions up to rounding. 16384 x 1 scales by
// 0.25, and the short side, rounded to 0, is raised to 1.
std::pair<std::uint32_t, std::uint32_t> texture_target_size(std::uint32_t width, std::uint32_t height) {
  const double s = std::min(double(kTextureSide) / double(std::max(width, height)), 1.0);
  auto side = [s](std::uint32_t v) {
    const double r = std::clamp(std::round(double(v) * s), 0.0, 4294967295.0);
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(r), 1);
  };
  return {side(width), side(height)};
}

int texture_jpeg_scale_denominator(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                                   std::uint32_t target_height) {
  // Tried from the strongest reduction down, so the first fit is the smallest usable decode. Sides
  // round up: 100 at denominator 8 counts as 13.
  for (int denominator : {8, 4, 2}) {
    const std::uint32_t w = (width + denominator - 1) / denominator;
    const std::uint32_t h = (height + denominator - 1) / denominator;
    if (w >= target_width && h >= target_height) return denominator;
  }
  // Reached when even halving falls short: 5000 wide with target 4096 would leave 2500, so the
  // full size is decoded and the filter does the rest.
  return 1;
}

// Filters each needed source row horizontally, then blends those rows vertically, staying in float
// so that rounding happens once. `pixels` must hold width x height x 4 bytes, because rows are
// addressed by pointer without a check.
std::vector<std::uint8_t> resize_rgba8_triangle(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height) {
  const Taps across = triangle_taps(width, new_width);
  const Taps down = triangle_taps(height, new_height);
  std::vector<std::uint8_t> out(std::size_t(new_width) * new_height * 4);
  // Source rows filtered horizontally, kept while output rows still need them.
  std::deque<std::pair<std::uint32_t, std::vector<float>>> rows;
  // The returned reference survives later calls for the same output row, because appending to a
  // deque does not move its elements. It ends when the eviction loop drops that row.
  auto filtered_row = [&](std::uint32_t y) -> const std::vector<float>& {
    for (const auto& [index, row] : rows) {
      if (index == y) return row;
    }
    std::vector<float> row(std::size_t(new_width) * 4);
    const std::uint8_t* src = pixels.data() + std::size_t(y) * width * 4;
    for (std::uint32_t x = 0; x < new_width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = across.offset[x]; k < across.offset[x + 1]; ++k) {
        const float w = across.weights[k];
        const std::uint8_t* p = src + std::size_t(across.first[x] + (k - across.offset[x])) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
      }
      std::copy(acc, acc + 4, row.begin() + std::size_t(x) * 4);
    }
    rows.emplace_back(y, std::move(row));
    return rows.back().second;
  };
  std::vector<float> acc(std::size_t(new_width) * 4);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    while (!rows.empty() && rows.front().first < down.first[y]) rows.pop_front();
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::uint32_t k = down.offset[y]; k < down.offset[y + 1]; ++k) {
      const float w = down.weights[k];
      // Neighbouring output rows often share inputs, in which case the row comes from the cache.
      const std::vector<float>& row = filtered_row(down.first[y] + (k - down.offset[y]));
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * row[i];
    }
    std::uint8_t* dst = out.data() + std::size_t(y) * new_width * 4;
    // The weights add up to 1 only within float precision, so a white area can land slightly above
    // 255; the clamp keeps the cast in range.
    for (std::size_t i = 0; i < acc.size(); ++i) dst[i] = static_cast<std::uint8_t>(std::clamp(std::round(acc[i]), 0.0f, 255.0f));
  }
  return out;
}

// detect_format and the decoder each open the path themselves. The bytes read for detection are
// passed on so that the PNG size check needs no further read.
Result<TextureImage> decode_texture(const std::filesystem::path& path) {
  std::uint8_t head[32] = {};
  std::size_t head_size = 0;
  auto format = detect_format(path, head, head_size);
  if (!format) return fail(format.error());
  Result<Rgba> decoded = fail(kFormatMessage);
  bool associated = false;
  switch (*format) {
    case TextureFormat::kPng: decoded = decode_png(path, head, head_size); break;
    case TextureFormat::kJpeg: decoded = decode_jpeg_texture(path); break;
    case TextureFormat::kTiff: decoded = decode_tiff(path, associated); break;
    // kOther and kUnknown both end here with the list of supported formats.
    default: return fail(kFormatMessage);
  }
  if (!decoded) return fail(decoded.error());
  Rgba image = std::move(*decoded);
  // Only decode_tiff can set this flag; PNG and JPEG pixels pass through unchanged.
  if (associated) unpremultiply_rgba8(image.pixels);
  const auto [tw, th] = texture_target_size(image.width, image.height);
  // An image that already fits skips the filter and keeps its decoded bytes. Otherwise both sides
  // change together with the pixels, so the buffer stays width x height x 4.
  if (tw != image.width || th != image.height) {
    image.pixels = resize_rgba8_triangle(image.pixels, image.width, image.height, tw, th);
    image.width = tw;
    image.height = th;
  }
  TextureImage texture;
  texture.name = file_name_text(path);
  texture.width = image.width;
  texture.height = image.height;
  texture.pixels = std::move(image.pixels);
  return texture;
}

}  // namespace brelmanto
