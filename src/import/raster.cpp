/*
 * Turns one JPEG, PNG, TIFF or ASC file into an ElevationSource whose height grid is small enough
 * to keep in memory. import_source picks the importer from the file extension and stamps the
 * result. The image importers check the declared size, build a source frame without its grid, and
 * take grid memory only once decoding has delivered something. Samples go straight into the grid
 * when it matches the source, or through an area average when it is smaller. TIFF samples come
 * from a streaming reader or a library decoder and end up as scaled elevations or as grey levels.
 */
#include "import/raster.h"
#include "import/libtiff_file.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>

#include "import/area_accumulator.h"
#include "import/georef_sidecar.h"
#include "import/heightmap.h"
#include "import/source_files.h"
#include "import/tiff_batches.h"
#include "import/tiff_stream.h"
#include "platform/worker_pool.h"

namespace brelmanto {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Receives every sample of a TIFF as large as its resident grid: tracks the range and keeps the
// samples in a full-size grid, allocated with the first one.
struct SampleSink {
  // Not owned, and dereferenced without a check: it must point at a live vector before the first
  // row is offered.
  std::vector<double>* full = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The range starts inverted, so a lowest that is still infinite after reading means that no
  // valid sample arrived. import_tiff relies on this.
  double lowest = kInf;
  double highest = -kInf;
  std::optional<double> nodata;

  // Valid samples (finite, not the no-data value) widen the range and reach the grid.
  void offer_row(std::uint32_t x0, std::uint32_t y, std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = values[i];
      // The no-data test is an exact comparison, so the no-data value must already be rounded to
      // the precision of the samples. Skipped samples leave their cell as it was.
      if (!std::isfinite(v) || (nodata && v == *nodata)) continue;
      // NaN marks the cells that no valid sample reaches; they are told apart from real heights
      // when the grid is scaled.
      if (full->empty()) full->assign(std::size_t(width) * height, kNaN);
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
      (*full)[std::size_t(y) * width + x0 + i] = v;
    }
  }
};

}  // namespace

// Works in steps of 8192 source pixels, each worth 2048 grid cells. A side of 8192 is one step and
// gives 2048, 8193 is two steps and gives 4096, and 1000 stays 1000 because the result never
// exceeds the source. From 65536 on the cap of 16384 holds.
std::uint32_t resident_target_side(std::uint64_t m) {
  const std::uint64_t steps = (m + 8191) / 8192;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({m, 16384, 2048 * steps}));
}

// Both sides are scaled by the same factor d, which is capped at 1. For 10000 x 5000 and a target
// of 4096, d is 0.4096 and the grid is 4096 x 2048. For 10000 x 3 the short side rounds to 1 and
// is raised to 2.
std::pair<std::uint32_t, std::uint32_t> resident_grid_size(std::uint32_t source_width, std::uint32_t source_height,
                                                           std::uint32_t target_side) {
  const double m = double(std::max(source_width, source_height));
  const double d = std::min(double(target_side) / m, 1.0);
  auto side = [d](std::uint32_t s) {
    const double r = std::round(double(s) * d);  // halves away from zero
    // Converting a double outside the range of the integer type is undefined, so the value is
    // limited before the cast.
    const double clamped = std::clamp(r, 0.0, 4294967295.0);
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(clamped), 2);
  };
  return {side(source_width), side(source_height)};
}

namespace {

// A new resident source without its grid, which the caller allocates when it has samples for it.
ElevationSource resident_source_frame(const std::filesystem::path& path, std::uint32_t source_width,
                                      std::uint32_t source_height, std::uint32_t target_side,
                                      std::optional<GeoReference> georeference) {
  ElevationSource source;
  const auto [gw, gh] = resident_grid_size(source_width, source_height, target_side);
  source.grid_width = gw;
  source.grid_height = gh;
  source.name = file_name_text(path);
  source.path = path;
  source.georeference = std::move(georeference);
  source.source_width = source_width;
  source.source_height = source_height;
  // These are starting values; the PNG, JPEG and TIFF importers replace the window once the sample
  // range is known.
  source.value_window = {0.0f, 1.0f};
  source.minimum = 0.0f;
  // The relief shrinks with the grid so that the proportions stay the same: a longer side of 10000
  // reduced to 4096 gives 40.96 instead of 100.
  source.relief = float(std::max(gw, gh)) * 100.0f / float(std::max(source_width, source_height));
  return source;
}

}  // namespace

ElevationSource new_resident_source(const std::filesystem::path& path, std::uint32_t source_width,
                                    std::uint32_t source_height, std::uint32_t target_side,
                                    std::optional<GeoReference> georeference) {
  ElevationSource source = resident_source_frame(path, source_width, source_height, target_side, std::move(georeference));
  // The product is formed in size_t, since two 32-bit sides can multiply to more than 32 bits
  // hold.
  source.heights.assign(std::size_t(source.grid_width) * source.grid_height, 0.0f);
  return source;
}

bool source_is_tiff(const ElevationSource& source) {
  if (source.path) return is_tiff_path(*source.path);
  return is_tiff_path(std::filesystem::path(source.name));
}

Status check_tiff_chunk_size(std::uint32_t chunk_width, std::uint32_t chunk_height, std::uint64_t samples_per_pixel,
                             std::uint8_t bits_per_sample) {
  // Bits are rounded up to whole bytes, with at least one: 1 bit counts as 1 byte and 12 bits as
  // 2. For packed samples below 8 bits this overestimates the chunk, which errs towards refusal.
  const std::uint64_t bytes = std::max<std::uint64_t>(1, (std::uint64_t{bits_per_sample} + 7) / 8);
  // Two 32-bit factors always fit in 64 bits; only the two multiplications after this one can
  // overflow, so only they are checked.
  std::uint64_t size = std::uint64_t{chunk_width} * chunk_height;
  if (__builtin_mul_overflow(size, samples_per_pixel, &size) || __builtin_mul_overflow(size, bytes, &size)) {
    return fail("TIFF 分块尺寸溢出");
  }
  // The limit itself is allowed: a chunk of 8192 x 8192 samples of 4 bytes is exactly 268435456
  // bytes and passes.
  if (size > 268435456) return fail("TIFF 单个 tile/strip 超过 256 MiB，请重存为分块 TIFF（如 512×512 tile）");
  return {};
}

// Looks up the coordinate system and its unit in the GeoTIFF keys, works out the length in metres
// of one column step, and divides it by the vertical unit in metres. Whenever a unit or system is
// not one it knows, it returns nothing, and the caller then falls back to a nominal relief.
std::optional<double> pixel_size_in_vertical_units(std::uint32_t source_width, std::uint32_t source_height,
                                                   const GeoReference& geo) {
  const auto& keys = geo.keys;
  // The directory is a header of four values, the last being the entry count, followed by four
  // values per entry. Two entries therefore need at least 12 values. With this checked, the lookup
  // below can index without further tests.
  if (keys.size() < 4 || keys[3] == 0 || 4 + 4 * std::size_t(keys[3]) > keys.size()) return std::nullopt;
  auto key = [&keys](std::uint16_t id) -> std::optional<std::uint16_t> {
    for (std::size_t i = 0; i < keys[3]; ++i) {
      const std::size_t e = 4 + 4 * i;
      // Only values stored in the entry itself are answered, marked by location 0 and count 1. A
      // key whose value lies in another tag counts as absent, and of duplicate keys the first one
      // wins.
      if (keys[e] == id && keys[e + 1] == 0 && keys[e + 2] == 1) return keys[e + 3];
    }
    return std::nullopt;
  };
  // As used below, t1 and t4 are the changes in x and y for one column, t3 is the y origin, and t5
  // is the change in y for one row.
  const double t1 = geo.transform[1];
  const double t3 = geo.transform[3];
  const double t4 = geo.transform[4];
  const double t5 = geo.transform[5];
  const auto projected = key(3072);
  const auto model = key(1024);
  double horizontal = 0;
  // Key 3072 holds the projected system and key 1024 the model type, where 1 means projected and 2
  // geographic. A projected code decides the case even if the model type is missing.
  if (projected || (model && *model == 1)) {
    double factor = 0;
    // A stated linear unit takes precedence over what the system code implies: metre, foot or US
    // survey foot. An unknown unit ends the derivation instead of being taken as metres.
    if (auto units = key(3076)) {
      if (*units == 9001) factor = 1;
      else if (*units == 9002) factor = 0.3048;
      else if (*units == 9003) factor = 1200.0 / 3937.0;
      else return std::nullopt;
    } else {
      if (!projected) return std::nullopt;
      const std::uint16_t c = *projected;
      // Without a unit key, only systems known to be in metres are accepted: the WGS 84 UTM zones,
      // north and south, and Web Mercator.
      if ((c >= 32601 && c <= 32660) || (c >= 32701 && c <= 32760) || c == 3857) factor = 1;
      else return std::nullopt;
    }
    horizontal = std::hypot(t1, t4) * factor;
  } else {
    const auto geographic = key(2048);
    if (!geographic && !(model && *model == 2)) return std::nullopt;
    double unit = 0;
    if (auto angular = key(2054)) {
      // Each case gives the radians in one angular unit: radian, degree, arc minute, arc second,
      // and grad or gon. An arc second is pi / 180 / 3600, that is pi / 648000.
      switch (*angular) {
        case 9101: unit = 1; break;
        case 9102: unit = std::numbers::pi / 180; break;
        case 9103: unit = std::numbers::pi / 10800; break;
        case 9104: unit = std::numbers::pi / 648000; break;
        case 9105:
        case 9106: unit = std::numbers::pi / 200; break;
        default: return std::nullopt;
      }
    } else if (geographic && *geographic == 4326) {
      unit = std::numbers::pi / 180;
    } else {
      return std::nullopt;
    }
    // Latitude of the raster's centre in radians, since the length of a degree of longitude
    // depends on it. An origin of 47 degrees, t4 of 0, t5 of -0.001 and 2000 rows give 47 - 1 = 46
    // degrees.
    const double phi = unit * (t3 + t4 * double(source_width) / 2 + t5 * double(source_height) / 2);
    // Beyond a pole the value cannot be a latitude, so the transform and the keys do not belong
    // together.
    if (std::abs(phi) > std::numbers::pi / 2) return std::nullopt;
    // The WGS 84 ellipsoid is used for every geographic system: a is its equatorial radius in
    // metres and e2 its squared eccentricity.
    constexpr double a = 6378137.0;
    constexpr double e2 = 0.0066943799901413165;
    const double sin_phi = std::sin(phi);
    const double w = 1 - e2 * sin_phi * sin_phi;
    // n is the radius of curvature along the parallel's normal and m the one along the meridian;
    // the constant in m is a * (1 - e2).
    const double n = a / std::sqrt(w);
    const double m = 6335439.3272928195 / std::pow(w, 1.5);
    // The eastward and northward parts of one column step, in metres. On the equator a purely
    // eastward step of one arc second is 6378137 * 4.848e-6, about 30.9 metres.
    horizontal = std::hypot(n * std::cos(phi) * t1 * unit, m * t4 * unit);
  }
  // Elevations are taken as metres unless key 4099 names another unit. Pixels of 30 metres with
  // heights in feet give 30 / 0.3048, about 98.4 feet per pixel.
  double vertical = 1;
  if (auto units = key(4099)) {
    if (*units == 9001) vertical = 1;
    else if (*units == 9002) vertical = 0.3048;
    else if (*units == 9003) vertical = 1200.0 / 3937.0;
    else return std::nullopt;
  }
  return horizontal / vertical;
}

// ---------------------------------------------------------------------------------------------
// PNG

namespace {

// The area means of heights in 0..1 into the grid. A mean lies within its samples; the reference
// taken off and added back can put it a hair outside, which is not let through.
void finish_heights(AreaAccumulator&& accumulator, std::vector<float>& heights) {
  finish_area_average_into(std::move(accumulator), heights);
  for (float& h : heights) h = std::clamp(h, 0.0f, 1.0f);
}

// Streams the rows through one callback, so the full image is never held: each value goes either
// into the area accumulator or directly into its grid cell. Reading the rows, finishing the
// decoder and closing the averages must follow in this order.
Result<ElevationSource> import_png(const std::filesystem::path& path) {
  auto opened = open_png_reader(path);
  if (!opened) return fail(opened.error());
  PngReader& png = **opened;
  const std::uint32_t width = png.width();
  const std::uint32_t height = png.height();
  if (width < 2 || height < 2 || width > kMaxImageSide || height > kMaxImageSide) {
    return fail(image_size_message(width, height));
  }
  // The reader expands depths below 8 bits, so other values are not expected here; the grey
  // conversion only knows samples of one or two bytes.
  if (png.bit_depth() != 8 && png.bit_depth() != 16) return fail("PNG 位深未展开");
  auto geo = read_sidecar_georeference(path);
  if (!geo) return fail(geo.error());
  ElevationSource source = resident_source_frame(path, width, height, std::max<std::uint32_t>(2, resident_target_side(std::max(width, height))),
                                                 std::move(*geo));
  // The grids are sized from the header: they are allocated once the decoder has delivered a row.
  std::optional<AreaAccumulator> accumulator;

  float lowest = std::numeric_limits<float>::infinity();
  float highest = -std::numeric_limits<float>::infinity();
  const Status read = read_png_grey_rows(
      png, [&](std::uint32_t y, std::uint32_t x0, std::uint32_t dx, std::span<const float> values) -> Status {
        // The grid has at least 2 x 2 cells once allocated, so an empty vector marks the first
        // row.
        if (source.heights.empty()) {
          source.heights.assign(std::size_t(source.grid_width) * source.grid_height, 0.0f);
          accumulator = area_spans(width, height, source.grid_width, source.grid_height);
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
          const float v = values[i];
          lowest = std::min(lowest, v);
          highest = std::max(highest, v);
          // Interlaced passes deliver spaced columns: with x0 = 4 and dx = 8, the third value (i =
          // 2) belongs to column 20.
          const std::uint32_t x = x0 + static_cast<std::uint32_t>(i) * dx;
          // Without an accumulator the source coordinates are used as grid coordinates, which
          // holds only when both have the same size.
          if (accumulator) accumulate_area_sample(*accumulator, x, y, v);
          else source.heights[std::size_t(y) * source.grid_width + x] = v;
        }
        return {};
      });
  if (!read) return fail(read.error());
  // Reads past the last row to the end of the file's chunks, so damage there fails the import as
  // well.
  if (Status s = png.finish(); !s) return fail(s.error());
  if (accumulator) finish_heights(std::move(*accumulator), source.heights);
  // The window is the range of the source samples, not of the averaged cells, whose range can be
  // narrower.
  source.value_window = {lowest, highest};
  return source;
}

// ---------------------------------------------------------------------------------------------
// JPEG

Result<ElevationSource> import_jpeg(const std::filesystem::path& path) {
  auto header = read_jpeg_header(path);
  if (!header) return fail(header.error());
  const std::uint32_t width = header->width;
  const std::uint32_t height = header->height;
  if (width < 2 || height < 2) return fail(image_size_message(width, height));
  if (Status s = check_jpeg_pixel_limit(width, height); !s) return fail(s.error());
  if (Status s = check_jpeg_data(*header, path); !s) return fail(s.error());
  auto geo = read_sidecar_georeference(path);
  if (!geo) return fail(geo.error());
  ElevationSource source = resident_source_frame(path, width, height, std::max<std::uint32_t>(2, resident_target_side(std::max(width, height))),
                                                 std::move(*geo));
  // The whole image is decoded into memory here, which is why the pixel limit and the data check
  // come first.
  auto image = decode_jpeg(path);
  if (!image) return fail(image.error());
  source.heights.assign(std::size_t(source.grid_width) * source.grid_height, 0.0f);
  // decode_jpeg opens the file a second time, so its content may have changed since the header was
  // read. The loops below index by the first size and would leave the pixel buffer if the two
  // differed.
  if (image->width != width || image->height != height) return fail("JPEG 缺少图像信息");
  auto accumulator = area_spans(width, height, source.grid_width, source.grid_height);
  float lowest = std::numeric_limits<float>::infinity();
  float highest = -std::numeric_limits<float>::infinity();
  // jpeg_pixel_height moves p on by one pixel at each call, so the loops must visit every pixel
  // exactly once in row order.
  const std::uint8_t* p = image->pixels.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const float v = jpeg_pixel_height(image->format, p);
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
      if (accumulator) accumulate_area_sample(*accumulator, x, y, v);
      else source.heights[std::size_t(y) * source.grid_width + x] = v;
    }
  }
  if (accumulator) finish_heights(std::move(*accumulator), source.heights);
  source.value_window = {lowest, highest};
  return source;
}

// ---------------------------------------------------------------------------------------------
// ASCII grid

Result<ElevationSource> import_asc(const std::filesystem::path& path) {
  auto parsed = read_asc_text(path);
  if (!parsed) return fail(parsed.error());
  ElevationSource source = std::move(*parsed);
  const std::uint32_t ncols = source.grid_width;
  const std::uint32_t nrows = source.grid_height;
  const std::uint32_t m = std::max(ncols, nrows);
  const auto [gw, gh] = resident_grid_size(ncols, nrows, std::max<std::uint32_t>(2, resident_target_side(m)));
  // When the size already fits, the parsed heights are kept untouched.
  if (gw != ncols || gh != nrows) {
    auto accumulator = area_spans(ncols, nrows, gw, gh);
    for (std::uint32_t y = 0; y < nrows; ++y) {
      for (std::uint32_t x = 0; x < ncols; ++x) {
        accumulate_area_sample(*accumulator, x, y, source.heights[std::size_t(y) * ncols + x]);
      }
    }
    // The full-size heights are overwritten only now, after the accumulator has taken all of them.
    source.heights.assign(std::size_t(gw) * gh, 0.0f);
    finish_heights(std::move(*accumulator), source.heights);
  }
  source.grid_width = gw;
  source.grid_height = gh;
  // Scales the relief the reader set by the same ratio as the grid: 10000 columns reduced to 4096
  // multiply it by 0.4096.
  source.relief = float(std::max(gw, gh)) / float(m) * source.relief;
  source.path = path;
  auto geo = read_sidecar_georeference(path);
  if (!geo) return fail(geo.error());
  source.georeference = std::move(*geo);
  source.source_width = ncols;
  source.source_height = nrows;
  return source;
}

// ---------------------------------------------------------------------------------------------
// TIFF

GeoTiffTags geotiff_tags(const TiffFile& file) {
  // Each tag is optional: one that is missing or unreadable leaves its field empty for the
  // georeference reader to judge.
  GeoTiffTags tags;
  if (auto v = file.read_u16s(34735)) tags.key_directory = std::move(*v);
  if (auto v = file.read_f64s(34736)) tags.double_params = std::move(*v);
  if (auto v = file.read_ascii(34737)) {
    if (!v->empty() && v->back() == '\0') v->pop_back();
    tags.ascii_params = std::move(*v);
  }
  if (auto v = file.read_f64s(34264)) tags.model_transformation = std::move(*v);
  if (auto v = file.read_f64s(33550)) tags.model_pixel_scale = std::move(*v);
  if (auto v = file.read_f64s(33922)) tags.model_tiepoint = std::move(*v);
  return tags;
}



// Decodes the image chunk by chunk with the library decoder, for layouts the streaming reader
// refuses (fewer than 8 bits, half floats, other compressions).
// Rows reach `consumer` as the stream reader hands them on: chunk rows top to bottom, each left to
// right. The chunk table has been checked against the file before.
Status gather_with_library(const std::filesystem::path& path, bool planar, bool rgb, bool& elevation_marked,
                           const TiffRowConsumer& consumer) {
  // Declared before the handle so that it outlives it; messages from decoding are picked up from
  // errors.last.
  LibTiffErrors errors;
  auto opened = open_libtiff(path, 268435456, errors);
  if (!opened) return fail(opened.error());
  TIFF* tif = opened->get();

  std::uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  // These are the defaults that TIFF gives absent tags: one bit, unsigned integer, one sample per
  // pixel.
  std::uint16_t bits = 1, format = 1, spp = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  const bool tiled = TIFFIsTiled(tif);
  // Strips are treated as chunks as wide as the image, so one loop serves both layouts.
  std::uint32_t cw = width, ch = height;
  if (tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &cw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &ch);
  } else {
    std::uint32_t rows = height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    // The rows per strip may exceed the image height when a single strip holds everything.
    ch = std::min(rows, height);
  }
  if (cw == 0 || ch == 0) return fail("TIFF 分块尺寸无效");
  // In a planar file each chunk carries one band. The chunk indexes used below cover the first
  // band only, so that band alone supplies the values.
  const std::uint64_t chunk_samples = planar ? 1 : spp;
  if (Status s = check_tiff_chunk_size(cw, std::min(height, ch), chunk_samples, static_cast<std::uint8_t>(std::min<std::uint16_t>(bits, 255)));
      !s) {
    return s;
  }
  std::uint16_t photometric = 1;
  const bool white_is_zero = !rgb && TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == 0;
  const bool is_int = format == 1 || format == 2;
  const bool supported = (is_int && (bits <= 8 ? (8 % bits == 0) : (bits == 16 || bits == 32 || bits == 64))) ||
                         (format == 3 && (bits == 16 || bits == 32 || bits == 64));
  if (!supported) return fail("TIFF 分块 0 解码失败: unsupported sample layout");
  if (format == 2 || format == 3) elevation_marked = true;

  // Chunks needed to cover the image, rounded up: 1000 columns in tiles of 256 give 1255 / 256 =
  // 4. The sum is formed in 64 bits because it can exceed 32.
  const std::uint64_t across = (std::uint64_t{width} + cw - 1) / cw;
  const std::uint64_t down = (std::uint64_t{height} + ch - 1) / ch;
  const tmsize_t chunk_size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  if (chunk_size <= 0) return fail("TIFF 分块尺寸无效");
  // Left uninitialised: only what the library decodes is read, so a chunk that fails early never
  // touches the rest.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[static_cast<std::size_t>(chunk_size)]);
  std::vector<double> values(std::min<std::uint64_t>(cw, width));
  // Tiles at the right edge are padded to full width, so a tile's rows are spaced by the tile
  // width and not by the columns in use.
  const std::uint64_t row_samples = std::uint64_t{tiled ? cw : width} * chunk_samples;
  // Every row starts on a byte boundary: five samples of 4 bits are 20 bits and take 3 bytes.
  const std::uint64_t row_stride = (row_samples * bits + 7) / 8;

  auto sample_at = [&](const std::uint8_t* row, std::uint64_t k) { return libtiff_sample_value(row, k, bits, format); };

  for (std::uint64_t cy = 0; cy < down; ++cy) {
    for (std::uint64_t cx = 0; cx < across; ++cx) {
      const std::uint64_t index = cy * across + cx;
      const std::uint32_t chunk = static_cast<std::uint32_t>(tiled ? index : cy);
      if (Status s = check_libtiff_chunk_in_file(tif, chunk); !s) {
        return fail("TIFF 分块 " + std::to_string(index) + " 解码失败: " + s.error());
      }
      // Cleared so that a message left by an earlier chunk is not reported as the cause for this
      // one.
      errors.last.clear();
      const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, chunk, buffer.get(), chunk_size)
                                 : TIFFReadEncodedStrip(tif, chunk, buffer.get(), chunk_size);
      if (got < 0) {
        return fail("TIFF 分块 " + std::to_string(index) + " 解码失败: " +
                    (errors.last.empty() ? std::string("decoding failed") : errors.last));
      }
      // Leaves out the padding of edge chunks: with 1000 columns and tiles of 256, the fourth tile
      // holds 1000 - 768 = 232 columns.
      const std::uint32_t data_w = static_cast<std::uint32_t>(std::min<std::uint64_t>(cw, width - cx * cw));
      const std::uint32_t data_h = static_cast<std::uint32_t>(std::min<std::uint64_t>(ch, height - cy * ch));
      for (std::uint32_t r = 0; r < data_h; ++r) {
        if ((std::uint64_t{r} + 1) * row_stride > std::uint64_t(got)) break;  // short final strip
        const std::uint8_t* row = buffer.get() + r * row_stride;
        for (std::uint32_t c = 0; c < data_w; ++c) {
          const std::uint64_t s = std::uint64_t{c} * chunk_samples;
          values[c] = (rgb && !planar)
                          ? 0.2126 * sample_at(row, s) + 0.7152 * sample_at(row, s + 1) + 0.0722 * sample_at(row, s + 2)
                          : white_is_zero ? invert_white_is_zero(sample_at(row, s), bits, format)
                                          : sample_at(row, s);
        }
        const std::span<const double> decoded(values.data(), data_w);
        if (Status s = consumer(static_cast<std::uint32_t>(cx * cw), static_cast<std::uint32_t>(cy * ch + r), decoded); !s) {
          return s;
        }
      }
    }
  }
  return {};
}

// A batch of decoded chunks into the banded accumulator, in the values' own type; rows that reach
// the right edge are complete, since chunks arrive left to right.
void add_chunk_batch(AreaBandAccumulator& band, const TiffChunkBatch& batch, std::optional<double> nodata,
                     std::size_t threads) {
  // The lambda's argument only carries the type. The cast of each block's pointer is valid because
  // T is chosen from the batch's own type, and the blocks point into the batch's memory without
  // copying it.
  with_value_type(batch.type, [&]<typename T>(T) {
    std::vector<SampleBlock<T>> blocks(batch.areas.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const TiffChunkArea& a = batch.areas[i];
      blocks[i] = SampleBlock<T>{a.x0, a.y0, a.columns, a.rows, static_cast<const T*>(batch.values[i])};
    }
    band.add_blocks<T>(blocks, nodata, threads);
  });
  // Counts rows finished across the full width. A right-edge tile with y0 = 512 and 256 rows
  // completes everything above row 768; a batch that stops short of the right edge adds nothing,
  // and its rows wait for a later batch.
  std::uint64_t complete = 0;
  for (const TiffChunkArea& a : batch.areas) {
    if (std::uint64_t{a.x0} + a.columns >= band.source_width()) {
      complete = std::max<std::uint64_t>(complete, std::uint64_t{a.y0} + a.rows);
    }
  }
  if (complete > 0) band.rows_complete(complete);
}

// Refuses unusable layouts first, then gathers the samples along one of three paths: full grid,
// batches on several threads, or single rows from the library. All three leave their range in
// `sink`, and the shared part at the end turns the values into heights between 0 and 1.
Result<ElevationSource> import_tiff(const std::filesystem::path& path) {
  auto opened = TiffFile::open(path);
  if (!opened) return fail(opened.error());
  const TiffFile& file = *opened;
  const std::uint32_t width = file.width();
  const std::uint32_t height = file.height();
  if (width < 2 || height < 2) {
    return fail("TIFF 尺寸 " + std::to_string(width) + "×" + std::to_string(height) + " 无法构建地形，宽高均需至少 2 像元");
  }
  auto colour = file.colour_type();
  if (!colour) return fail(colour.error());
  if (file.find(274)) {
    // Value 1 means the first row is the top and the first column the left, which the indexing
    // below assumes. A missing tag counts as 1.
    if (auto orientation = file.read_u32(274); orientation && *orientation != 1) {
      return fail("暂不支持含旋转 Orientation 标签的 TIFF，请先转为左上角原点");
    }
  }
  bool planar = false;
  if (file.find(284)) {
    if (auto p = file.read_u32(284)) planar = *p == 2;
  }
  switch (*colour) {
    case TiffColourType::kPalette:
    case TiffColourType::kCmyk:
    case TiffColourType::kCmykAlpha:
    case TiffColourType::kYCbCr:
    case TiffColourType::kCieLab: return fail("TIFF 请使用灰度、RGB 或数值高程波段");
    default: break;
  }
  const bool rgb = *colour == TiffColourType::kRgb || *colour == TiffColourType::kRgba;

  // Every count, size and offset of the chunk grid is checked against the file before anything is
  // sized from the header.
  if (auto table = read_tiff_chunk_table(file); !table) {
    // The comparison is by exact text, so these two strings must stay the same as those returned
    // by read_tiff_chunk_table; otherwise the message gets wrapped as a damaged file.
    const std::string& e = table.error();
    if (e == "TIFF 分块尺寸无效" || e == "TIFF 分块数量超出可寻址范围") return fail(e);
    return fail("TIFF 文件 " + file_name_text(path) + " 不完整或已损坏：" + e);
  }

  auto geo = read_geotiff_georeference(geotiff_tags(file), path);
  if (!geo) return fail(geo.error());
  const bool has_geo = geo->has_value();

  std::vector<std::uint16_t> formats;
  if (auto f = file.read_u16s(339)) formats = std::move(*f);
  // Depth of the first sample. An absent tag means one bit, while a tag that cannot be read leaves
  // 0, which the grey scaling below refuses.
  std::uint16_t bits = 0;
  if (auto b = file.read_u16s(258); b && !b->empty()) bits = (*b)[0];
  else if (!file.find(258)) bits = 1;

  std::optional<double> nodata;
  if (auto text = file.read_ascii(42113)) nodata = parse_owned_f64(*text);
  // A text such as -9999.9 has no exact float form. The samples were stored as floats, so the
  // value is rounded the same way for the equality test to match.
  if (nodata && bits == 32 && !formats.empty() && formats[0] == 3) nodata = double(float(*nodata));

  // The grids are sized from the header, so they are allocated only once samples have arrived: a
  // file that cannot deliver them is refused first.
  ElevationSource source = resident_source_frame(path, width, height, std::max<std::uint32_t>(2, resident_target_side(std::max(width, height))),
                                                 std::move(*geo));
  const std::size_t cells = std::size_t(source.grid_width) * source.grid_height;
  SampleSink sink;
  sink.width = width;
  sink.height = height;
  sink.nodata = nodata;
  std::vector<double> full;
  const bool same_size = source.grid_width == width && source.grid_height == height;
  sink.full = &full;

  // Rows come from our stream reader, or from the library for layouts the stream reader refuses.
  const auto layout = describe_tiff_stream(file);
  const bool streamed = layout.ok();
  bool marked = false;
  auto gather = [&](const TiffRowConsumer& consumer) {
    return streamed ? stream_tiff_chunks(file, consumer) : gather_with_library(path, planar, rgb, marked, consumer);
  };
  // Reduced: the grid cells are finished band by band into `heights` as the mean minus `reference`,
  // so that only the rows in flight are held in double precision.
  const bool banded = !same_size;
  // Stays 0 for the full grid, whose cells already hold complete values.
  double reference = 0;
  if (!banded) {
    Status gathered = gather([&](std::uint32_t x0, std::uint32_t y, std::span<const double> values) -> Status {
      sink.offer_row(x0, y, values);
      return {};
    });
    if (!gathered) return fail(gathered.error());
  } else if (streamed) {
    // Chunks decoded whole on all cores, in the samples' own types.
    AreaBandAccumulator band(width, height, source.grid_width, source.grid_height, source.heights);
    const std::size_t threads = hardware_threads();
    Status gathered = stream_tiff_batches(
        file, *layout,
        [&](const TiffChunkBatch& batch) -> Status {
          add_chunk_batch(band, batch, nodata, threads);
          return {};
        },
        threads);
    if (!gathered) return fail(gathered.error());
    band.finish();
    // Copied into the sink so that the checks below work the same for all three paths.
    sink.lowest = band.lowest();
    sink.highest = band.highest();
    reference = band.reference();
  } else {
    AreaBandAccumulator band(width, height, source.grid_width, source.grid_height, source.heights);
    Status gathered = gather([&](std::uint32_t x0, std::uint32_t y, std::span<const double> values) -> Status {
      band.add_row(x0, y, values.data(), values.size(), nodata);
      // A row that reaches the right edge is complete: chunks arrive left to right.
      if (std::uint64_t{x0} + values.size() >= width) band.rows_complete(std::uint64_t{y} + 1);
      return {};
    });
    if (!gathered) return fail(gathered.error());
    band.finish();
    sink.lowest = band.lowest();
    sink.highest = band.highest();
    reference = band.reference();
  }
  // Signed or floating-point samples, or a georeference, mark the values as elevations. Unsigned
  // samples without a georeference are treated as grey levels.
  const bool elevation =
      (streamed ? std::any_of(formats.begin(), formats.end(), [](std::uint16_t f) { return f == 2 || f == 3; }) : marked) ||
      has_geo;

  if (!std::isfinite(sink.lowest)) return fail("TIFF 不含有效高程样本");
  const double lowest = sink.lowest;
  const double highest = sink.highest;
  const double range = highest - lowest;
  // Both ends are finite here, but their difference can still overflow a double.
  if (!std::isfinite(range)) return fail("源高程范围无效");
  std::vector<double> values;
  if (!banded) values = std::move(full);
  if (source.heights.size() != cells) source.heights.assign(cells, 0.0f);
  // The finished grid value of a cell, NaN where no valid sample fell.
  auto value_at = [&](std::size_t i) -> double {
    if (!banded) return values[i];
    // Heights are converted in place: this slot holds the residual until the loops below write the
    // final height, so value_at must be called before that write and only once per cell. No loop
    // step touches another cell, which lets ranges run side by side.
    const float residual = source.heights[i];
    return std::isnan(residual) ? kNaN : reference + double(residual);
  };

  if (elevation) {
    source.elevation_range = std::make_pair(lowest, highest);
    // Height 0 is kept for cells without data; the lowest valid elevation becomes 1e-6.
    source.value_window = {1e-6f, 1.0f};
    for_ranges(cells, std::size_t{1} << 16, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        const double v = value_at(i);
        if (!std::isfinite(v)) {
          source.heights[i] = 0.0f;
        } else if (range == 0) {
          // A flat source would divide 0 by 0 below.
          source.heights[i] = 1e-6f;
        } else {
          // A mean lies between the lowest and highest sample; rounding alone can put it a hair outside.
          const float q = std::clamp(static_cast<float>((v - lowest) / range), 0.0f, 1.0f);
          // With a range of 100 to 300, a cell of 200 has q = 0.5 and becomes 0.5000005.
          source.heights[i] = 1e-6f + 0.999999f * q;
        }
      }
    });
    // Grid cells per source pixel; it converts lengths in source pixels into grid cells.
    const float g = float(source.grid_width) / float(source.source_width);
    std::optional<double> pixel;
    if (source.georeference) pixel = pixel_size_in_vertical_units(width, height, *source.georeference);
    if (!source.georeference) {
      source.minimum = static_cast<float>(lowest);
      source.relief = g * (range > 0 ? static_cast<float>(range) : 1.0f);
    } else if (pixel && *pixel > 0 && std::isfinite(*pixel)) {
      // Elevations are expressed in pixel lengths. A range of 500 metres on 10 metre pixels is 50
      // pixels, and with g = 0.4096 the relief is 20.48.
      source.minimum = static_cast<float>(lowest / *pixel);
      source.relief = range > 0 ? g * static_cast<float>(range / *pixel) : g;
    } else {
      // There is a georeference, but no usable pixel size: the relief falls back to the nominal
      // 100 source pixels.
      source.minimum = static_cast<float>(lowest);
      source.relief = 100.0f * g;
    }
  } else {
    // Grey levels are divided by the largest value of their depth. For 32 bits that is 2^32,
    // because a float cannot hold 4294967295.
    float divisor = 0;
    if (bits == 8) divisor = 255.0f;
    else if (bits == 16) divisor = 65535.0f;
    else if (bits == 32) divisor = 4294967296.0f;
    else return fail("TIFF 无符号位深暂不支持");
    source.value_window = {static_cast<float>(lowest / double(divisor)), static_cast<float>(highest / double(divisor))};
    for_ranges(cells, std::size_t{1} << 16, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        const double v = value_at(i);
        // Cells without data become 0 here, the same as black.
        source.heights[i] = std::isfinite(v) ? static_cast<float>(v) / divisor : 0.0f;
      }
    });
  }
  return source;
}

}  // namespace

Result<ElevationSource> import_source(const std::filesystem::path& path) {
  if (!text_is_utf8(path.native())) return fail("path contains invalid UTF-8 characters");
  const std::string ext = lowercase_extension(path);
  // The extension alone selects the importer; a file with the wrong extension is left for that
  // importer to refuse.
  Result<ElevationSource> (*import)(const std::filesystem::path&) = nullptr;
  if (ext == "jpg" || ext == "jpeg") import = import_jpeg;
  else if (ext == "png") import = import_png;
  else if (ext == "tif" || ext == "tiff") import = import_tiff;
  else if (ext == "asc") import = import_asc;
  else return fail("支持 JPG、PNG、TIFF 和 ASC");
  // A pipe or device is refused here, before any reader could wait on it; the stamp lets a later
  // re-read tell a changed file from a fault of its own.
  auto opened = open_source_file(path);
  if (!opened) return fail(opened.error());
  // The stamp is taken before the import reads anything, so a file changed while it is being read
  // no longer matches its stamp later.
  const FileStamp stamp = opened->stamp;
  opened->fd.close();
  auto source = import(path);
  if (source) source->file_stamp = stamp;
  return source;
}

}  // namespace brelmanto
