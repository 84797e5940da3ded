/*
 * Turns plain arrays of samples into small image files on disk, so that a test knows what each
 * file holds. TIFFs take two steps: a layout is cut into strips or tiles in memory, and the caller
 * then writes the returned object, which leaves room to alter it first. PNG and JPEG data go
 * straight to the given path through libpng and libjpeg, replacing a file already there. Those two
 * treat a file that cannot be opened as a fatal test failure, which ends only the writer, not the
 * calling test.
 */
#pragma once
// Small source files for the paged-source tests: TIFFs in strips or tiles, PNGs (optionally
// interlaced) and JPEGs, written by the test itself.
#include <jpeglib.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "import/fixtures.h"

namespace brelmanto::testing {

struct TiffLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<double> values;  // width x height, row-major
  int bits = 32;               // 32: IEEE float; 16: unsigned integer
  // A non-zero width selects tiles; tile_height must then be set too, since the chunk count
  // divides by it, and rows_per_strip is ignored.
  std::uint32_t tile_width = 0;   // 0: strips
  std::uint32_t tile_height = 0;
  std::uint32_t rows_per_strip = 0;  // 0: one strip
};

// An uncompressed little-endian TIFF of one grey band.
inline CraftedTiff make_tiff(const TiffLayout& layout) {
  CraftedTiff t = CraftedTiff::grey(layout.width, layout.height, layout.bits);
  // SampleFormat 3 is IEEE float; without this tag TIFF readers take the samples as unsigned
  // integers.
  if (layout.bits == 32) t.set(339, 3, {3});
  const std::uint32_t cw = layout.tile_width ? layout.tile_width : layout.width;
  const std::uint32_t ch = layout.tile_width ? layout.tile_height : (layout.rows_per_strip ? layout.rows_per_strip : layout.height);
  if (layout.tile_width) {
    t.tiled = true;
    t.tags.erase(278);
    t.set(322, 4, {cw});
    t.set(323, 4, {ch});
  } else {
    t.set(278, 4, {ch});
  }
  // Rounded up so that a partial chunk at the right or bottom edge counts: 130 x 90 in tiles of 50
  // gives 3 across and 2 down.
  const std::uint32_t across = (layout.width + cw - 1) / cw;
  const std::uint32_t down = (layout.height + ch - 1) / ch;
  for (std::uint32_t cy = 0; cy < down; ++cy) {
    for (std::uint32_t cx = 0; cx < across; ++cx) {
      std::vector<std::uint8_t> bytes;
      // Strips hold only the rows inside the image; tiles are always whole.
      const std::uint32_t rows = layout.tile_width ? ch : std::min(ch, layout.height - cy * ch);
      for (std::uint32_t j = 0; j < rows; ++j) {
        for (std::uint32_t i = 0; i < cw; ++i) {
          const std::uint32_t x = cx * cw + i;
          const std::uint32_t y = cy * ch + j;
          const double v = (x < layout.width && y < layout.height) ? layout.values[std::size_t(y) * layout.width + x] : 0.0;
          if (layout.bits == 32) {
            const float f = static_cast<float>(v);
            std::uint8_t b[4];
            std::memcpy(b, &f, 4);
            bytes.insert(bytes.end(), b, b + 4);
          } else {
            // The fraction is dropped, and v must lie within 0..65535 for the conversion to be
            // defined.
            const auto u = static_cast<std::uint16_t>(v);
            bytes.push_back(std::uint8_t(u));
            bytes.push_back(std::uint8_t(u >> 8));
          }
        }
      }
      // Chunks are stored left to right, then top to bottom, so chunk (cx, cy) has index cy *
      // across + cx.
      t.chunks.push_back(std::move(bytes));
    }
  }
  return t;
}

inline std::vector<double> ramp(std::uint32_t w, std::uint32_t h) {
  std::vector<double> v(std::size_t(w) * h);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i);
  return v;
}

// `data` holds the rows packed (row after row, each width x channels x bit_depth / 8 bytes).
inline void write_png(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int bit_depth,
                      int colour_type, std::vector<std::uint8_t> data, bool interlaced = false) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, bit_depth, colour_type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Relies on data being exactly h equal rows, with h not 0.
  const std::size_t stride = data.size() / h;
  std::vector<png_bytep> rows(h);
  for (std::uint32_t y = 0; y < h; ++y) rows[y] = data.data() + y * stride;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// A JPEG at quality 100; `components` 1 (grey) or 3 (RGB).
inline void write_jpeg(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, int components,
                       const std::vector<std::uint8_t>& pixels) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error handler must be in place before jpeg_create_compress, which already reports through
  // it.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = components;
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Reads in_color_space, so it follows that assignment; it precedes the quality setting, which it
  // would reset.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < h) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + std::size_t(cinfo.next_scanline) * w * components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

}  // namespace brelmanto::testing
