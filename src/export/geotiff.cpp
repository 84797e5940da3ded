/*
 * Writes an RGBA image as an uncompressed TIFF in strips, with GeoTIFF tags when a georeference is
 * given. What can be decided without pixels is settled first: the strip height, the output keys
 * and, from a size estimate, the classic or BigTIFF layout. The encoder then streams forward into
 * a temporary file, pulling each strip from the region renderer block by block, and keeps tags and
 * strip positions in memory. The directory comes last, so its offset is patched into the header at
 * the end. The file is flushed, synced and closed before it is renamed over the target.
 */
#include "export/geotiff.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "import/georef_wkt.h"

#include "platform/os_error.h"

namespace brelmanto {

namespace {

// TIFF field type codes, written as they are into the directory entries, so the values are fixed
// by the format. kLong8 belongs to BigTIFF.
enum TiffType : std::uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kDouble = 12,
  kLong8 = 16,
};

// Little-endian bytes of a tag's values.
class LeBytes {
 public:
  void u16(std::uint16_t v) {
    // Shifting puts the low byte first whatever the host's byte order is.
    bytes_.push_back(static_cast<std::uint8_t>(v));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void raw(const void* data, std::size_t size) {
    // Bytes go in unchanged, so the caller answers for the order of multi-byte values.
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Lays out a single-image TIFF (classic or BigTIFF, little-endian) on a buffered writer: header,
// out-of-line tag values in the order the tags are set, the strips, the values of the tags set at
// the end, the directory, and finally the directory offset patched into the header. Values and the
// directory start on even offsets.
class TiffEncoder {
 public:
  TiffEncoder(BufferedFileWriter& out, bool big) : out_(out), big_(big) {}

  Status write_header() {
    // The directory offset is left at zero for finish to patch. It lies at byte 4 of the 8-byte
    // classic header and at byte 8 of the 16-byte BigTIFF header, where 43 is followed by the
    // offset size 8 and a reserved zero.
    LeBytes h;
    h.raw("II", 2);
    if (big_) {
      h.u16(43);
      h.u16(8);
      h.u16(0);
      h.u64(0);
    } else {
      h.u16(42);
      h.u32(0);
    }
    return put(h.bytes().data(), h.bytes().size());
  }

  Status align(std::uint64_t multiple) {
    // At position 13 with a multiple of 4 the remainder is 1, so three zero bytes are written.
    const std::uint64_t rem = out_.position() % multiple;
    if (rem == 0) return {};
    if (const int err = out_.write_zeros(static_cast<std::size_t>(multiple - rem)); err != 0) return os_fail(err);
    return {};
  }

  // Small values sit inside the directory entry; larger ones go to the file at once and the entry
  // keeps their offset. Four shorts take 8 bytes: out of line in classic TIFF, inline in BigTIFF.
  // count is the number of values of the given type, not of bytes, and has to agree with values.
  Status set_tag(std::uint16_t tag, std::uint16_t type, std::uint64_t count, const LeBytes& values) {
    Entry e{tag, type, count, {}, 0, false};
    const std::vector<std::uint8_t>& v = values.bytes();
    if (v.size() <= inline_bytes()) {
      e.inline_value = v;
    } else {
      if (Status s = align(2); !s) return s;
      e.offset = out_.position();
      e.out_of_line = true;
      if (Status s = put(v.data(), v.size()); !s) return s;
      // Whatever follows (further values, the strips, the directory) starts on a word boundary.
      if (Status s = align(2); !s) return s;
    }
    entries_.push_back(std::move(e));
    return {};
  }

  Status set_short(std::uint16_t tag, std::uint16_t v) {
    LeBytes b;
    b.u16(v);
    return set_tag(tag, kShort, 1, b);
  }
  Status set_long(std::uint16_t tag, std::uint32_t v) {
    LeBytes b;
    b.u32(v);
    return set_tag(tag, kLong, 1, b);
  }

  // Strips are listed in call order, which readers take as top to bottom, so bands must be written
  // in sequence. The offset has to be taken before the write moves the position.
  Status write_strip(const std::uint8_t* data, std::size_t size) {
    strip_offsets_.push_back(out_.position());
    strip_counts_.push_back(size);
    return put(data, size);
  }

  // Call it once, after the last strip: the strip tables are complete only then, and their
  // out-of-line values still have to go in front of the directory.
  Status finish(std::uint16_t bits, std::uint16_t samples) {
    LeBytes bps, fmt;
    for (int i = 0; i < samples; ++i) {
      bps.u16(bits);
      fmt.u16(1);
    }
    if (Status s = set_tag(258, kShort, samples, bps); !s) return s;
    if (Status s = set_tag(339, kShort, samples, fmt); !s) return s;
    LeBytes offsets, counts;
    for (std::size_t i = 0; i < strip_offsets_.size(); ++i) {
      if (big_) {
        offsets.u64(strip_offsets_[i]);
        counts.u64(strip_counts_[i]);
      } else {
        // Classic offsets have 32 bits, so a file that grows past 4 GiB fails here instead of
        // storing truncated positions.
        if (strip_offsets_[i] > 0xFFFFFFFFull || strip_counts_[i] > 0xFFFFFFFFull) return classic_too_large();
        offsets.u32(static_cast<std::uint32_t>(strip_offsets_[i]));
        counts.u32(static_cast<std::uint32_t>(strip_counts_[i]));
      }
    }
    const std::uint16_t offset_type = big_ ? kLong8 : kLong;
    if (Status s = set_tag(273, offset_type, strip_offsets_.size(), offsets); !s) return s;
    if (Status s = set_tag(279, offset_type, strip_counts_.size(), counts); !s) return s;

    if (Status s = align(2); !s) return s;
    const std::uint64_t ifd_offset = out_.position();
    if (!big_ && ifd_offset > 0xFFFFFFFFull) return classic_too_large();
    // TIFF wants the entries in ascending tag order, while the tags are set in another. Sorting
    // does not disturb the values already written, because the entries hold absolute offsets.
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    LeBytes ifd;
    if (big_) {
      ifd.u64(entries_.size());
    } else {
      ifd.u16(static_cast<std::uint16_t>(entries_.size()));
    }
    for (const Entry& e : entries_) {
      ifd.u16(e.tag);
      ifd.u16(e.type);
      if (big_) {
        ifd.u64(e.count);
      } else {
        ifd.u32(static_cast<std::uint32_t>(e.count));
      }
      if (e.out_of_line) {
        if (big_) {
          ifd.u64(e.offset);
        } else {
          if (e.offset > 0xFFFFFFFFull) return classic_too_large();
          ifd.u32(static_cast<std::uint32_t>(e.offset));
        }
      } else {
        // Inline values are left-justified in the field and padded with zeros: the short 4 becomes
        // 04 00 00 00 in classic TIFF.
        std::uint8_t field[8] = {};
        std::memcpy(field, e.inline_value.data(), e.inline_value.size());
        ifd.raw(field, inline_bytes());
      }
    }
    if (big_) {
      // A next-directory offset of zero ends the chain, as the file holds a single image.
      ifd.u64(0);
    } else {
      ifd.u32(0);
    }
    if (Status s = put(ifd.bytes().data(), ifd.bytes().size()); !s) return s;

    LeBytes offset_field;
    if (big_) {
      offset_field.u64(ifd_offset);
    } else {
      offset_field.u32(static_cast<std::uint32_t>(ifd_offset));
    }
    if (const int err = out_.patch(big_ ? 8 : 4, offset_field.bytes().data(), offset_field.bytes().size()); err != 0) {
      return os_fail(err);
    }
    return {};
  }

 private:
  // out_of_line tells which of inline_value and offset is meaningful.
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint64_t count;
    std::vector<std::uint8_t> inline_value;
    std::uint64_t offset;
    bool out_of_line;
  };

  std::size_t inline_bytes() const { return big_ ? 8 : 4; }

  Status put(const void* data, std::size_t size) {
    if (const int err = out_.write(data, size); err != 0) return os_fail(err);
    return {};
  }
  static Status os_fail(int err) { return fail(os_error_text(err)); }
  static Status classic_too_large() { return fail("classic TIFF cannot address data beyond 4 GiB"); }

  // Held by reference, so the writer has to outlive the encoder.
  BufferedFileWriter& out_;
  bool big_;
  std::vector<Entry> entries_;
  std::vector<std::uint64_t> strip_offsets_;
  std::vector<std::uint64_t> strip_counts_;
};

// Body of the file after the header: tags, strips, end tags, directory.
Status write_tiff_body(TiffEncoder& encoder, std::uint32_t width, std::uint32_t height, std::uint32_t rows_per_strip,
                       const GeoReference* georeference, const std::vector<std::uint16_t>& keys, std::uint32_t bit_depth,
                       const ExportRegionRenderer& render_region) {
  if (Status s = encoder.align(4); !s) return s;
  if (Status s = encoder.set_long(256, width); !s) return s;
  if (Status s = encoder.set_long(257, height); !s) return s;
  if (Status s = encoder.set_short(259, 1); !s) return s;
  if (Status s = encoder.set_short(317, 1); !s) return s;
  if (Status s = encoder.set_short(262, 2); !s) return s;
  if (Status s = encoder.set_long(278, rows_per_strip); !s) return s;
  if (Status s = encoder.set_short(277, 4); !s) return s;
  LeBytes one;
  // A resolution of 1/1 with no unit, set by tag 296 below, states only that pixels are square.
  one.u32(1);
  one.u32(1);
  if (Status s = encoder.set_tag(282, kRational, 1, one); !s) return s;
  if (Status s = encoder.set_tag(283, kRational, 1, one); !s) return s;
  if (Status s = encoder.set_short(296, 1); !s) return s;
  LeBytes icc;
  icc.raw(srgb_icc_profile().data(), srgb_icc_profile().size());
  if (Status s = encoder.set_tag(34675, kByte, srgb_icc_profile().size(), icc); !s) return s;
  if (Status s = encoder.set_short(274, 1); !s) return s;
  // Declares the fourth sample as alpha that is not premultiplied into the colours.
  if (Status s = encoder.set_short(338, 2); !s) return s;

  if (georeference != nullptr) {
    const auto& t = georeference->transform;
    // Row-major 4x4 matrix that takes (column, row, 0, 1) to model coordinates. t[0] and t[3] are
    // the origin, t[1] and t[4] the step per column, t[2] and t[5] the step per row.
    const double matrix[16] = {t[1], t[2], 0, t[0], t[4], t[5], 0, t[3], 0, 0, 1, 0, 0, 0, 0, 1};
    LeBytes m;
    for (double v : matrix) m.f64(v);
    if (Status s = encoder.set_tag(34264, kDouble, 16, m); !s) return s;
    LeBytes k;
    for (std::uint16_t v : keys) k.u16(v);
    if (Status s = encoder.set_tag(34735, kShort, keys.size(), k); !s) return s;
    // The directory built for a georeference with only a WKT text refers to neither parameter
    // array, so these tags are written only when the source's own keys were used.
    if (geokeys_have_crs(*georeference)) {
      if (!georeference->doubles.empty()) {
        LeBytes d;
        for (double v : georeference->doubles) d.f64(v);
        if (Status s = encoder.set_tag(34736, kDouble, georeference->doubles.size(), d); !s) return s;
      }
      if (!georeference->ascii.empty()) {
        LeBytes a;
        a.raw(georeference->ascii.data(), georeference->ascii.size());
        // Appends the literal's zero byte, which the ASCII type requires and the count includes.
        a.raw("", 1);
        if (Status s = encoder.set_tag(34737, kAscii, georeference->ascii.size() + 1, a); !s) return s;
      }
    }
  }

  const std::uint32_t bytes_per_pixel = bit_depth == 16 ? 8 : 4;
  const std::size_t row_bytes = static_cast<std::size_t>(width) * bytes_per_pixel;
  // A strip holds whole rows, so it is assembled from blocks side by side, the last one possibly
  // narrower; each block row is copied to column x of its strip row. The bytes reach the file as
  // they are, so 16-bit samples have to arrive little-endian to match the header.
  const BandProducer produce = [&](std::uint32_t y, std::uint32_t rows) -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> strip(row_bytes * rows, 0);
    for (std::uint32_t x = 0; x < width; x += kExportBlockColumns) {
      const std::uint32_t w = std::min(kExportBlockColumns, width - x);
      Result<std::vector<std::uint8_t>> block = render_region(x, y, w, rows);
      if (!block) return fail(block.error());
      const std::size_t block_row = static_cast<std::size_t>(w) * bytes_per_pixel;
      // The copy below relies on this size; a shorter block would be read past its end.
      if (block->size() != block_row * rows) {
        return fail("正射渲染块 (" + std::to_string(x) + ", " + std::to_string(y) + ") 的像素数量不正确");
      }
      for (std::uint32_t r = 0; r < rows; ++r) {
        std::memcpy(strip.data() + r * row_bytes + static_cast<std::size_t>(x) * bytes_per_pixel,
                    block->data() + r * block_row, block_row);
      }
    }
    return strip;
  };
  const BandConsumer consume = [&](std::vector<std::uint8_t>& strip, std::uint32_t) -> Status {
    if (Status s = encoder.write_strip(strip.data(), strip.size()); !s) return fail(tiff_strip_write_error(s.error()));
    return {};
  };
  if (Status s = stream_bands(height, rows_per_strip, produce, consume); !s) return s;
  return encoder.finish(static_cast<std::uint16_t>(bit_depth), 4);
}

// On overflow sum holds the wrapped value and must not be used any further.
bool add_overflows(std::uint64_t& sum, std::uint64_t v) { return __builtin_add_overflow(sum, v, &sum); }

}  // namespace

Result<TiffStripPlan> tiff_strip_rows(std::uint32_t width, std::uint32_t height, std::uint32_t bit_depth) {
  if (bit_depth != 8 && bit_depth != 16) return fail("TIFF 位深必须为 8 或 16");
  if (width == 0 || height == 0) return fail("正射 TIFF 尺寸必须大于零");
  const std::uint64_t row_bytes = static_cast<std::uint64_t>(width) * (bit_depth == 16 ? 8 : 4);
  if (row_bytes > 25165824) return fail("正射 TIFF 单行大小超过条带内存限制");
  std::uint32_t rows = 1;
  // A strip is capped at 24 MiB. Rows that fit at least twice get an even count of at most 128,
  // wider ones go one at a time. At 16 bits and width 100000 a row has 800000 bytes, 31 fit, and
  // 30 are used. The limit above keeps the quotient at 2 or more, so rounding down cannot reach
  // zero.
  if (row_bytes < 12582913) {
    rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(25165824 / row_bytes, 128)) & ~1u;
  }
  return TiffStripPlan{row_bytes, rows};
}

Result<std::vector<std::uint16_t>> build_output_geokeys(const GeoReference& georeference) {
  if (!transform_is_valid(georeference)) return fail("地理仿射变换无效");
  if (!geokeys_have_crs(georeference)) {
    // A WKT text is enough when the keys name no system: the directory then holds the four header
    // shorts and the single entry 1025.
    if (georeference.wkt && is_wkt_crs(*georeference.wkt)) {
      return std::vector<std::uint16_t>{1, 1, 0, 1, 1025, 0, 1, 1};
    }
    return fail("源图像未定义可写出的地理坐标系");
  }
  std::vector<std::uint16_t> keys = georeference.keys;
  const std::size_t n = keys[3];
  struct KeyEntry {
    std::uint16_t v[4];
  };
  std::vector<KeyEntry> entries(n);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(entries[i].v, &keys[4 + 4 * i], sizeof entries[i].v);
  const bool has_code = std::any_of(entries.begin(), entries.end(), [](const KeyEntry& e) {
    return (e.v[0] == 2048 || e.v[0] == 3072) && e.v[1] == 0 && e.v[2] == 1 && e.v[3] != 0;
  });
  if (!has_code) return fail("源图像未定义可写出的地理坐标系");
  for (std::size_t i = 0; i < n; ++i) {
    // Key 1025 is the raster type, and 1 means that a pixel covers an area. Overwriting an
    // existing entry in place keeps the directory's length, so the offsets in other entries stay
    // valid.
    if (entries[i].v[0] == 1025) {
      keys[4 + 4 * i + 1] = 0;
      keys[4 + 4 * i + 2] = 1;
      keys[4 + 4 * i + 3] = 1;
      return keys;
    }
  }
  if (n == 65535) return fail("GeoTIFF 键数量超出限制");
  // A new key lengthens the directory by four shorts, so values stored behind it move and the
  // entries pointing at them must follow: with n = 3, offset 16 becomes 20. Above 65531 the sum
  // would no longer fit in 16 bits.
  for (KeyEntry& e : entries) {
    if (e.v[1] == 34735 && e.v[3] >= 4 * n + 4) {
      if (e.v[3] > 65531) return fail("GeoTIFF SHORT 参数偏移超出限制");
      e.v[3] = static_cast<std::uint16_t>(e.v[3] + 4);
    }
  }
  entries.push_back(KeyEntry{{1025, 0, 1, 1}});
  // GeoTIFF asks for ascending key ids, so the appended entry has to be moved into its place.
  std::stable_sort(entries.begin(), entries.end(), [](const KeyEntry& a, const KeyEntry& b) { return a.v[0] < b.v[0]; });
  std::vector<std::uint16_t> out{keys[0], keys[1], keys[2], static_cast<std::uint16_t>(n + 1)};
  for (const KeyEntry& e : entries) out.insert(out.end(), e.v, e.v + 4);
  // The short values behind the old directory are carried over unchanged, now four places later.
  out.insert(out.end(), keys.begin() + static_cast<std::ptrdiff_t>(4 + 4 * n), keys.end());
  return out;
}

Result<std::uint64_t> tiff_size_estimate(std::uint32_t width, std::uint32_t height, std::uint32_t bit_depth,
                                         std::uint32_t rows_per_strip, const GeoReference* georeference) {
  // The strip count below divides by this.
  CHECK_GT(rows_per_strip, 0u);
  const std::uint64_t bytes_per_pixel = bit_depth == 16 ? 8 : 4;
  const std::uint64_t strips = (static_cast<std::uint64_t>(height) + rows_per_strip - 1) / rows_per_strip;
  std::uint64_t estimate = 0;
  bool overflow = __builtin_mul_overflow(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), &estimate);
  overflow = overflow || __builtin_mul_overflow(estimate, bytes_per_pixel, &estimate);
  // Each strip costs 8 bytes for its offset and 8 for its count, the BigTIFF sizes. For 1000 x
  // 1000 pixels at 8 bits in strips of 128 rows the total is 4000000 + 16 * 8 + 65536 = 4065664.
  overflow = overflow || add_overflows(estimate, 16 * strips);
  if (georeference != nullptr) {
    // The || chain skips the remaining additions after the first overflow, so nothing is added to
    // a wrapped sum.
    overflow = overflow || add_overflows(estimate, 2 * static_cast<std::uint64_t>(georeference->keys.size()));
    overflow = overflow || add_overflows(estimate, 8 * static_cast<std::uint64_t>(georeference->doubles.size()));
    overflow = overflow || add_overflows(estimate, georeference->ascii.size());
  }
  overflow = overflow || add_overflows(estimate, 65536);
  if (overflow) return fail("正射 TIFF 文件大小超出限制");
  return estimate;
}

Status write_tiff_image(std::uint32_t width, std::uint32_t height, std::uint32_t bit_depth,
                        const std::filesystem::path& output_path, const GeoReference* output_georeference,
                        const ExportRegionRenderer& render_region, const TiffWriteOptions& options) {
  Result<TiffStripPlan> plan = tiff_strip_rows(width, height, bit_depth);
  if (!plan) return fail(plan.error());
  std::vector<std::uint16_t> keys;
  // Built before the temporary file is allocated, so a georeference that cannot be written fails
  // without touching the disk.
  if (output_georeference != nullptr) {
    Result<std::vector<std::uint16_t>> built = build_output_geokeys(*output_georeference);
    if (!built) return fail(built.error());
    keys = std::move(*built);
  }
  const std::uint32_t rows_per_strip = plan->rows_per_strip;
  // Made before anything is written, so the variant never changes mid-file.
  Result<std::uint64_t> estimate = tiff_size_estimate(width, height, bit_depth, rows_per_strip, output_georeference);
  if (!estimate) return fail(estimate.error());

  if (output_path.filename().empty()) return fail("导出文件名无效");
  Result<TempFile> temp = allocate_temp_file(output_path, ExportFileKind::tiff);
  if (!temp) return fail(temp.error());

  BufferedFileWriter out(temp->fd.get());
  // An estimate equal to the threshold already selects BigTIFF.
  TiffEncoder encoder(out, *estimate >= options.bigtiff_threshold);
  if (Status s = encoder.write_header(); !s) return s;
  if (Status s = write_tiff_body(encoder, width, height, rows_per_strip, output_georeference, keys, bit_depth,
                                 render_region);
      !s) {
    return s;
  }
  // The order matters: buffered bytes must reach the file before the sync, and the sync must come
  // before the rename, or a crash could leave the target name on incomplete data. The result of
  // close is checked too, since some file systems report write errors only there.
  if (const int err = out.flush(); err != 0) return fail(tiff_flush_error(os_error_text(err)));
  if (const int err = sync_file(temp->fd.get()); err != 0) return fail(tiff_save_error(os_error_text(err)));
  if (const int err = temp->fd.close(); err != 0) return fail(tiff_save_error(os_error_text(err)));
  if (const int err = rename_replace(temp->path(), output_path); err != 0) {
    return fail(tiff_finish_error(os_error_text(err)));
  }
  return {};
}

}  // namespace brelmanto
