/*
 * Checks the TIFF export in three layers: the planning functions for strips, file size and
 * GeoKeys, the embedded sRGB profile, and whole files written by write_tiff_image. The files are
 * made from the fake renderer's known pattern and then read back by independent means: gdalinfo,
 * tiffdump, libtiff and a small parser of the raw bytes. The helpers at the top run those tools
 * and turn their output into values that can be compared. The last test covers failures, which
 * must leave the old target as it was and no temporary file.
 */
#include "export/geotiff.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>

#include "export/export_test_util.h"
#include "export/png_output.h"

namespace brelmanto {
namespace {

using nlohmann::json;
using test::FakeRegionRenderer;
using test::ScratchDir;

// 1, 1, 0, 3 with model type 1, raster type 1 and ProjectedCSTypeGeoKey 32633.
GeoReference utm33_georeference() {
  GeoReference g;
  g.keys = {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32633};
  g.transform = {500000, 30, 0, 4500000, 0, -30};
  return g;
}

GeoReference wgs84_georeference() {
  GeoReference g;
  g.keys = {1, 1, 0, 3, 1024, 0, 1, 2, 1025, 0, 1, 1, 2048, 0, 1, 4326};
  // Half-degree pixels counted from the north-west corner of the world, 180 west and 90 north.
  g.transform = {-180, 0.5, 0, 90, 0, -0.5};
  return g;
}

// Each call uses a fresh fake, so the pixels depend only on size and depth, and two files of equal
// size can be compared.
Status write_test_tiff(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h, std::uint32_t depth,
                       const GeoReference* geo, const TiffWriteOptions& options = {}) {
  FakeRegionRenderer fake;
  fake.bit_depth = depth;
  return write_tiff_image(w, h, depth, path, geo, fake.renderer(), options);
}

json gdalinfo_json(const std::filesystem::path& path) {
  const auto out = test::run_command("gdalinfo -json " + test::shell_quote(path.string()));
  if (!out) {
    // The failure is recorded here and the caller goes on with an empty object, so the parser is
    // never run on missing output.
    ADD_FAILURE() << "gdalinfo failed on " << path;
    return json::object();
  }
  return json::parse(*out);
}

// Returns one checksum per band, in band order. An empty list means that gdalinfo failed or
// printed none; no test failure is recorded here.
std::vector<std::string> gdal_checksums(const std::filesystem::path& path) {
  const auto out = test::run_command("gdalinfo -checksum " + test::shell_quote(path.string()));
  std::vector<std::string> sums;
  if (!out) return sums;
  const std::regex re("Checksum=(\\d+)");
  for (auto it = std::sregex_iterator(out->begin(), out->end(), re); it != std::sregex_iterator(); ++it) {
    sums.push_back((*it)[1]);
  }
  return sums;
}

// tiffdump's entries as "Name (tag) TYPE (n) count<values>".
std::map<int, std::string> tiffdump_tags(const std::filesystem::path& path, std::string* header = nullptr) {
  // By default tiffdump cuts long value lists short. The high limit keeps strip lists and the
  // 588-byte colour profile whole.
  const auto out = test::run_command("tiffdump -m 100000 " + test::shell_quote(path.string()));
  std::map<int, std::string> tags;
  if (!out) {
    ADD_FAILURE() << "tiffdump failed";
    return tags;
  }
  std::istringstream lines(*out);
  std::string line;
  // Known tags read "Name (id) TYPE (n) count<values>", others "id (0xhex) TYPE (n) count<values>".
  const std::regex re("^(?:[A-Za-z ]+ \\((\\d+)\\)|(\\d+) \\(0x[0-9a-f]+\\)) ([A-Z0-9]+) \\(\\d+\\) (\\d+)<(.*)>$");
  while (std::getline(lines, line)) {
    if (header != nullptr && line.starts_with("Magic:")) *header = line;
    std::smatch m;
    // The pattern must match the whole line, so the headings between the entries are skipped.
    if (std::regex_match(line, m, re)) {
      // The tag number is in group 1 or 2, depending on which line form matched. The numeric type
      // is dropped: "ImageWidth (256) LONG (4) 1<1000>" is stored under 256 as "LONG 1<1000>". The
      // map sorts by tag, so the order in the file is not kept.
      tags[std::stoi(m[1].matched ? m[1].str() : m[2].str())] = m[3].str() + " " + m[4].str() + "<" + m[5].str() + ">";
    }
  }
  return tags;
}

TEST(TiffStripRowsTest, RowsPerStrip) {
  struct Case {
    std::uint32_t w, h, depth;
    std::uint64_t row_bytes;
    std::uint32_t rows;
  };
  // A row takes w * 4 * depth / 8 bytes. Strips have at most 128 rows and 25165824 bytes: two rows
  // of 12582912 fit exactly, while 8 more bytes per row leave room for one. It is not a plain
  // division, as 25 rows of 974400 bytes would fit and 24 are expected. The image height does not
  // reduce the result either: 5 rows still give 12.
  const Case cases[] = {
      {1000, 1000, 8, 4000, 128},       {1000, 1000, 16, 8000, 128}, {243600, 5, 16, 1948800, 12},
      {243600, 5, 8, 974400, 24},       {1572864, 1, 16, 12582912, 2}, {1572865, 1, 16, 12582920, 1},
      {3145728, 1, 16, 25165824, 1},
  };
  for (const Case& c : cases) {
    Result<TiffStripPlan> plan = tiff_strip_rows(c.w, c.h, c.depth);
    ASSERT_TRUE(plan.ok()) << c.w;
    EXPECT_EQ(plan->row_bytes, c.row_bytes);
    EXPECT_EQ(plan->rows_per_strip, c.rows) << c.w << " at " << c.depth;
  }
  EXPECT_EQ(tiff_strip_rows(10, 10, 12).error(), "TIFF 位深必须为 8 或 16");
  EXPECT_EQ(tiff_strip_rows(0, 10, 8).error(), "正射 TIFF 尺寸必须大于零");
  EXPECT_EQ(tiff_strip_rows(10, 0, 8).error(), "正射 TIFF 尺寸必须大于零");
  // One pixel wider than the last case of the table: 3145729 * 8 = 25165832 bytes, so not even a
  // single row fits the strip limit.
  EXPECT_EQ(tiff_strip_rows(3145729, 1, 16).error(), "正射 TIFF 单行大小超过条带内存限制");
}

TEST(TiffStripRowsTest, SizeEstimateChoosesTheVariant) {
  // The row count comes from tiff_strip_rows, so the estimates are checked with the strips that
  // such an image would get.
  auto estimate = [](std::uint32_t w, std::uint32_t h, std::uint32_t depth, const GeoReference* geo = nullptr) {
    Result<TiffStripPlan> plan = tiff_strip_rows(w, h, depth);
    CHECK(plan.ok());
    return *tiff_size_estimate(w, h, depth, plan->rows_per_strip, geo);
  };
  // Classic TIFF stores offsets in 32 bits, so a file that may reach this size needs BigTIFF.
  constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
  // The estimate is the pixel bytes, 16 bytes per strip, the georeference data and a fixed 65536.
  // Here 1000 rows in strips of 128 make 8 strips, the last one partial.
  EXPECT_EQ(estimate(1000, 1000, 8), 4000000u + 16 * 8 + 65536);
  // 30000 * 30000 * 4 bytes of pixels, and 30000 / 128 rounded up gives 235 strips.
  EXPECT_EQ(estimate(30000, 30000, 8), 3600000000u + 16 * 235 + 65536);  // still classic
  EXPECT_LT(estimate(30000, 30000, 8), k4GiB);
  EXPECT_GE(estimate(65536, 65536, 8), k4GiB);  // BigTIFF
  GeoReference geo;
  geo.keys.assign(16, 0);
  geo.doubles = {1, 2};
  geo.ascii = "abc";
  // 10 * 10 * 8 bytes of pixels and one strip, then 16 keys of 2 bytes, 2 doubles of 8 bytes and 3
  // characters.
  EXPECT_EQ(estimate(10, 10, 16, &geo), 800u + 16 + 32 + 16 + 3 + 65536);
  // The largest request the row limit lets through still fits 64 bits.
  EXPECT_TRUE(tiff_size_estimate(3145728, 0xFFFFFFFFu, 16, 1, nullptr).ok());
}

TEST(BuildOutputGeokeysTest, KeyLists) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> keys;
    std::optional<std::string> wkt;
    std::vector<std::uint16_t> expected;
  };
  // Location 34735 means that the value lies in the key array itself, at the given index. In the
  // first case the header and two keys fill indexes 0 to 11 and the value sits at 12; the added
  // key pushes it to 16, and the offset must follow. An added raster type also leaves the keys
  // sorted by id, as the third case shows, whereas a change in place keeps the order it found.
  const Case cases[] = {
      {"raster type added, SHORT value offset moved by 4",
       {1, 1, 0, 2, 1024, 34735, 1, 12, 3072, 0, 1, 32633, 1},
       std::nullopt,
       {1, 1, 0, 3, 1024, 34735, 1, 16, 1025, 0, 1, 1, 3072, 0, 1, 32633, 1}},
      {"PixelIsPoint becomes PixelIsArea in place",
       {1, 1, 0, 3, 3072, 0, 1, 32633, 1025, 0, 1, 2, 1024, 0, 1, 1},
       std::nullopt,
       {1, 1, 0, 3, 3072, 0, 1, 32633, 1025, 0, 1, 1, 1024, 0, 1, 1}},
      {"projected code 0 falls back to the geographic one",
       {1, 1, 0, 2, 3072, 0, 1, 0, 2048, 0, 1, 4326},
       std::nullopt,
       {1, 1, 0, 3, 1025, 0, 1, 1, 2048, 0, 1, 4326, 3072, 0, 1, 0}},
      {"WKT alone gives the raster type only",
       {},
       "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],PRIMEM[\"Greenwich\",0],"
       "UNIT[\"degree\",0.0174532925199433]]",
       {1, 1, 0, 1, 1025, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    GeoReference g;
    g.keys = c.keys;
    g.wkt = c.wkt;
    // Any invertible transform will do, as a singular one is refused whatever the keys say.
    g.transform = {0, 1, 0, 0, 0, -1};
    Result<std::vector<std::uint16_t>> keys = build_output_geokeys(g);
    ASSERT_TRUE(keys.ok()) << c.name << ": " << keys.error();
    EXPECT_EQ(*keys, c.expected) << c.name;
  }
}

TEST(BuildOutputGeokeysTest, Refusals) {
  GeoReference no_crs;
  no_crs.keys = {1, 1, 0, 1, 1024, 0, 1, 1};
  no_crs.transform = {0, 1, 0, 0, 0, -1};
  EXPECT_EQ(build_output_geokeys(no_crs).error(), "源图像未定义可写出的地理坐标系");
  // A WKT helps only if it describes a coordinate system; a lone PROJECTION node does not.
  no_crs.wkt = "PROJECTION[\"x\"]";
  EXPECT_EQ(build_output_geokeys(no_crs).error(), "源图像未定义可写出的地理坐标系");

  GeoReference singular = utm33_georeference();
  // Pixel height 0 makes the determinant 1 * 0 - 0 * 0 = 0.
  singular.transform = {0, 1, 0, 0, 0, 0};
  EXPECT_EQ(build_output_geokeys(singular).error(), "地理仿射变换无效");

  // A SHORT value stored at index 65532 would move past 65535.
  GeoReference far_short;
  far_short.transform = {0, 1, 0, 0, 0, -1};
  // 65533 entries, so that index 65532 exists. Moved by the 4 numbers of an added raster type key
  // it would be 65536, one more than a SHORT can hold.
  far_short.keys.assign(65533, 0);
  const std::uint16_t head[] = {1, 1, 0, 2, 1024, 34735, 1, 65532, 3072, 0, 1, 32633};
  std::copy(std::begin(head), std::end(head), far_short.keys.begin());
  EXPECT_EQ(build_output_geokeys(far_short).error(), "GeoTIFF SHORT 参数偏移超出限制");

  // 65535 keys without a raster type: no room for one more.
  GeoReference full;
  full.transform = {0, 1, 0, 0, 0, -1};
  full.keys = {1, 1, 0, 65535};
  // The count in the list's header is a SHORT as well, so 65535 is the most it can state.
  // Repeating the same key is enough to reach it.
  for (int i = 0; i < 65535; ++i) full.keys.insert(full.keys.end(), {2048, 0, 1, 4326});
  EXPECT_EQ(build_output_geokeys(full).error(), "GeoTIFF 键数量超出限制");
}

TEST(SrgbIccProfileTest, HeaderAndTagTable) {
  const auto& p = srgb_icc_profile();
  // ICC profiles are big-endian on every platform, so the value is put together byte by byte.
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
  };
  auto sig = [&](std::size_t at) { return std::string(reinterpret_cast<const char*>(p.data() + at), 4); };
  EXPECT_EQ(u32(0), 588u);
  EXPECT_EQ(sig(4), "lcms");
  // Profile version 4.4: the major number is in the first byte, the minor in the upper half of the
  // second.
  EXPECT_EQ(u32(8), 0x04400000u);
  EXPECT_EQ(sig(12), "mntr");
  EXPECT_EQ(sig(16), "RGB ");
  EXPECT_EQ(sig(20), "XYZ ");
  EXPECT_EQ(sig(36), "acsp");
  EXPECT_EQ(sig(40), "MSFT");
  EXPECT_EQ(sig(80), "lcms");
  // The 128-byte header is followed by the number of tags, then 12 bytes per tag from byte 132 on:
  // signature, offset and size.
  EXPECT_EQ(u32(128), 11u);
  std::vector<std::string> order;
  std::set<std::uint32_t> curve_offsets;
  for (std::size_t i = 0; i < 11; ++i) {
    const std::size_t e = 132 + 12 * i;
    order.push_back(sig(e));
    // Each tag's data must end within the profile's 588 bytes.
    EXPECT_LE(u32(e + 4) + u32(e + 8), 588u) << sig(e);
    // Red, green and blue curves are collected in a set, which ends up with one member when all
    // three tags point at the same data.
    if (sig(e).ends_with("TRC")) curve_offsets.insert(u32(e + 4));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"desc", "cprt", "wtpt", "chad", "rXYZ", "bXYZ", "gXYZ", "rTRC", "gTRC",
                                             "bTRC", "chrm"}));
  EXPECT_EQ(curve_offsets.size(), 1u);  // one shared curve
}

// The profile read by the colour-management library that GDAL itself uses, loaded at run time: it
// must be a display RGB profile named "sRGB built-in" that maps colours like a reference sRGB profile.
TEST(SrgbIccProfileTest, ParsesAsSrgbInAColourManagementLibrary) {
  // Loading at run time keeps the library out of the build; where it is absent the test is
  // skipped, not failed.
  void* lib = ::dlopen("liblcms2.so.2", RTLD_NOW);
  if (lib == nullptr) GTEST_SKIP() << "liblcms2 is not installed";
  using Profile = void*;
  // These signatures are written by hand in place of the library's header. The compiler cannot
  // check them, so they must agree with the real functions in argument order and width.
  auto open_mem = reinterpret_cast<Profile (*)(const void*, std::uint32_t)>(::dlsym(lib, "cmsOpenProfileFromMem"));
  auto create_srgb = reinterpret_cast<Profile (*)()>(::dlsym(lib, "cmsCreate_sRGBProfile"));
  auto color_space = reinterpret_cast<std::uint32_t (*)(Profile)>(::dlsym(lib, "cmsGetColorSpace"));
  auto device_class = reinterpret_cast<std::uint32_t (*)(Profile)>(::dlsym(lib, "cmsGetDeviceClass"));
  auto info = reinterpret_cast<std::uint32_t (*)(Profile, int, const char*, const char*, char*, std::uint32_t)>(
      ::dlsym(lib, "cmsGetProfileInfoASCII"));
  auto create_transform = reinterpret_cast<void* (*)(Profile, std::uint32_t, Profile, std::uint32_t, std::uint32_t,
                                                      std::uint32_t)>(::dlsym(lib, "cmsCreateTransform"));
  auto do_transform = reinterpret_cast<void (*)(void*, const void*, void*, std::uint32_t)>(::dlsym(lib, "cmsDoTransform"));
  auto delete_transform = reinterpret_cast<void (*)(void*)>(::dlsym(lib, "cmsDeleteTransform"));
  auto close_profile = reinterpret_cast<int (*)(Profile)>(::dlsym(lib, "cmsCloseProfile"));
  // dlsym gives null for a missing symbol, so all of them are checked before the first call.
  ASSERT_TRUE(open_mem && create_srgb && color_space && device_class && info && create_transform && do_transform &&
              delete_transform && close_profile);

  const auto& bytes = srgb_icc_profile();
  Profile ours = open_mem(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(color_space(ours), 0x52474220u);   // 'RGB '
  EXPECT_EQ(device_class(ours), 0x6D6E7472u);  // 'mntr'
  // Zero-filled, so the comparison below reads an empty string if nothing gets written.
  char text[64] = {};
  info(ours, 0 /* description */, "en", "US", text, sizeof text);
  EXPECT_STREQ(text, "sRGB built-in");

  Profile reference = create_srgb();
  // Packs the pixel layout: colour space 4 (RGB) from bit 16, 3 channels from bit 3, and 1 byte
  // per sample in the lowest bits.
  constexpr std::uint32_t kRgb8 = (4u << 16) | (3u << 3) | 1u;  // TYPE_RGB_8
  // Keeps the library from replacing the calculation by a precomputed shortcut, which could add
  // errors of its own.
  constexpr std::uint32_t kNoOptimize = 0x0100;
  void* transform = create_transform(ours, kRgb8, reference, kRgb8, 1 /* relative colorimetric */, kNoOptimize);
  ASSERT_NE(transform, nullptr);
  std::vector<std::uint8_t> in, out;
  // Six levels per channel, 0 to 255 in steps of 51, make 216 colours that include black, white
  // and the pure primaries.
  for (int r = 0; r < 256; r += 51)
    for (int g = 0; g < 256; g += 51)
      for (int b = 0; b < 256; b += 51) in.insert(in.end(), {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
  out.resize(in.size());
  // The last argument counts pixels, not bytes: 648 / 3 = 216. The output buffer has to be sized
  // before the call.
  do_transform(transform, in.data(), out.data(), static_cast<std::uint32_t>(in.size() / 3));
  int worst = 0;
  for (std::size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::abs(int{in[i]} - int{out[i]}));
  // If the two profiles agree, each colour maps to itself; a difference of 1 is left for rounding.
  EXPECT_LE(worst, 1);
  // Everything the library allocated is released before it is unloaded, since these functions are
  // gone afterwards.
  delete_transform(transform);
  close_profile(reference);
  close_profile(ours);
  ::dlclose(lib);
}

TEST(TiffWriterTest, GeoreferencedSixteenBitFileAsGdalReadsIt) {
  ScratchDir dir;
  const auto target = dir / "terrain.tif";
  const GeoReference geo = utm33_georeference();
  const Status s = write_test_tiff(target, 300, 200, 16, &geo);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(dir.names(), std::vector<std::string>{"terrain.tif"});

  const json info = gdalinfo_json(target);
  EXPECT_EQ(info["size"], json::array({300, 200}));
  ASSERT_EQ(info["bands"].size(), 4u);
  for (const auto& band : info["bands"]) EXPECT_EQ(band["type"], "UInt16");
  EXPECT_EQ(info["bands"][3]["colorInterpretation"], "Alpha");
  EXPECT_EQ(info["geoTransform"], json::array({500000.0, 30.0, 0.0, 4500000.0, 0.0, -30.0}));
  const std::string wkt = info["coordinateSystem"]["wkt"];
  EXPECT_TRUE(wkt.ends_with("ID[\"EPSG\",32633]]")) << wkt;
  // GDAL derives this from the raster type key, so it shows that pixel-is-area reached the file.
  EXPECT_EQ(info["metadata"][""]["AREA_OR_POINT"], "Area");

  // Every pixel as stored, read back strip by strip through libtiff.
  TIFF* tif = TIFFOpen(target.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::vector<std::uint8_t> strip(TIFFStripSize(tif));
  std::uint32_t rows_per_strip = 0;
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // Counted and checked once at the end, as a wrong file could otherwise print up to 240000
  // messages.
  std::size_t mismatches = 0;
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    // The return value is the number of bytes in this strip. The second strip holds only 72 of the
    // 200 rows, so the loop below must go by n and not by the buffer size.
    const tmsize_t n = TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size()));
    ASSERT_GT(n, 0);
    const auto* samples = reinterpret_cast<const std::uint16_t*>(strip.data());
    for (tmsize_t i = 0; i < n / 2; ++i) {
      // Samples are interleaved, four to a pixel. In the second strip, sample 1205 belongs to
      // pixel 301, which is column 1 of the strip's row 1, so image row 129, channel 1.
      const std::size_t pixel = static_cast<std::size_t>(i) / 4;
      const std::uint32_t y = s * rows_per_strip + static_cast<std::uint32_t>(pixel / 300);
      mismatches += samples[i] != test::pattern_sample(pixel % 300, y, static_cast<int>(i % 4), 16);
    }
  }
  TIFFClose(tif);
  EXPECT_EQ(mismatches, 0u);
}

TEST(TiffWriterTest, TagTableAndStripsOfAThousandSquareImage) {
  ScratchDir dir;
  const auto target = dir / "plain.tif";
  ASSERT_TRUE(write_test_tiff(target, 1000, 1000, 8, nullptr).ok());
  std::string header;
  const auto tags = tiffdump_tags(target, &header);
  EXPECT_NE(header.find("ClassicTIFF"), std::string::npos) << header;
  std::vector<int> ids;
  for (const auto& [id, text] : tags) ids.push_back(id);
  // An exact list, so a tag that is added or lost fails the test. Without a georeference there are
  // no GeoTIFF tags.
  EXPECT_EQ(ids, (std::vector<int>{256, 257, 258, 259, 262, 273, 274, 277, 278, 279, 282, 283, 296, 317, 338, 339,
                                   34675}));
  EXPECT_EQ(tags.at(256), "LONG 1<1000>");
  EXPECT_EQ(tags.at(257), "LONG 1<1000>");
  EXPECT_EQ(tags.at(258), "SHORT 4<8 8 8 8>");
  EXPECT_EQ(tags.at(259), "SHORT 1<1>");
  EXPECT_EQ(tags.at(262), "SHORT 1<2>");
  EXPECT_TRUE(tags.at(273).starts_with("LONG 8<"));
  EXPECT_EQ(tags.at(274), "SHORT 1<1>");
  EXPECT_EQ(tags.at(277), "SHORT 1<4>");
  EXPECT_EQ(tags.at(278), "LONG 1<128>");
  // A full strip has 128 rows of 4000 bytes. Seven of them cover 896 rows, and the last holds the
  // other 104, which is 416000 bytes.
  EXPECT_EQ(tags.at(279), "LONG 8<512000 512000 512000 512000 512000 512000 512000 416000>");
  EXPECT_EQ(tags.at(282), "RATIONAL 1<1>");
  EXPECT_EQ(tags.at(296), "SHORT 1<1>");
  EXPECT_EQ(tags.at(317), "SHORT 1<1>");
  // The fourth channel is declared as unassociated alpha, so readers must not take the colours as
  // premultiplied.
  EXPECT_EQ(tags.at(338), "SHORT 1<2>");
  EXPECT_EQ(tags.at(339), "SHORT 4<1 1 1 1>");
  // The first four bytes are the profile's own length: 2 * 256 + 0x4c = 588.
  EXPECT_TRUE(tags.at(34675).starts_with("BYTE 588<00 00 0x2 0x4c")) << tags.at(34675);

  // Strips are contiguous, in order.
  std::istringstream offsets(tags.at(273).substr(7));
  std::vector<std::uint64_t> values;
  // The text is cut after "LONG 8<", seven characters. Reading stops at the closing bracket, which
  // is no number.
  for (std::uint64_t v; offsets >> v;) values.push_back(v);
  ASSERT_EQ(values.size(), 8u);
  for (std::size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i], values[i - 1] + 512000);

  const auto geo_tags = tiffdump_tags([&] {
    const auto path = dir / "geo.tif";
    GeoReference geo = utm33_georeference();
    geo.doubles = {1.5, 2.5};
    geo.ascii = "UTM 33|";
    // Keys 1026 and 4096 point into the ASCII and double arrays. Those offsets must stay the same
    // when the raster type is added, unlike offsets into the key array.
    geo.keys = {1, 1, 0, 4, 1024, 0, 1, 1, 1026, 34737, 7, 0, 3072, 0, 1, 32633, 4096, 34736, 1, 0};
    EXPECT_TRUE(write_test_tiff(path, 10, 10, 8, &geo).ok());
    return path;
  }());
  // The transform as a 4 x 4 matrix, row by row: the first row gives x = 30c + 500000, the second
  // y = -30r + 4500000.
  EXPECT_EQ(geo_tags.at(34264), "DOUBLE 16<30 0 0 500000 0 -30 0 4.5e+06 0 0 1 0 0 0 0 1>");
  // The raster type was added, so there are 5 keys and 4 + 5 * 4 = 24 numbers.
  EXPECT_TRUE(geo_tags.at(34735).starts_with("SHORT 24<1 1 0 5 1024 0 1 1 1025 0 1 1 1026 34737 7 0"));
  EXPECT_EQ(geo_tags.at(34736), "DOUBLE 2<1.5 2.5>");
  EXPECT_EQ(geo_tags.at(34737), "ASCII 8<UTM 33|\\0>");
}

// Reads a little-endian classic TIFF's directory offset and the offsets of its out-of-line values.
std::vector<std::uint64_t> classic_layout_offsets(const std::string& file) {
  // The cast to an unsigned byte comes first because char may be signed, and a byte above 127
  // would then spoil the upper bits.
  auto u16 = [&](std::size_t at) { return std::uint16_t(std::uint8_t(file[at]) | std::uint8_t(file[at + 1]) << 8); };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16; };
  // Bytes per value for each TIFF field type that is expected here. A type not in the table makes
  // at() throw and so fails the test.
  static const std::map<std::uint16_t, std::uint32_t> kTypeSize = {{1, 1}, {2, 1}, {3, 2}, {4, 4}, {5, 8}, {7, 1}, {12, 8}};
  const std::uint32_t ifd = u32(4);
  std::vector<std::uint64_t> offsets{ifd};
  const std::uint16_t count = u16(ifd);
  for (std::uint16_t i = 0; i < count; ++i) {
    // A directory starts with a 2-byte entry count, followed by entries of 12 bytes: tag, type,
    // number of values, and the value or its offset.
    const std::size_t e = ifd + 2 + 12u * i;
    const std::uint16_t tag = u16(e), type = u16(e + 2);
    const std::uint32_t n = u32(e + 4);
    // Up to 4 bytes are stored in the entry itself, and then the field is no offset. Two SHORTs
    // fit, four do not.
    if (n * kTypeSize.at(type) > 4) offsets.push_back(u32(e + 8));
    if (tag == 273) {
      // The strips' own positions are collected too. With a single strip its offset is in the
      // entry, otherwise the entry points to a list of 4-byte offsets.
      for (std::uint32_t k = 0; k < n; ++k) offsets.push_back(n == 1 ? u32(e + 8) : u32(u32(e + 8) + 4 * k));
    }
  }
  return offsets;
}

TEST(TiffWriterTest, OddLengthAsciiKeepsValuesStripsAndDirectoryWordAligned) {
  ScratchDir dir;
  const auto path = dir / "odd.tif";
  GeoReference geo = utm33_georeference();
  geo.ascii = "WGS84|";  // 7 bytes with its NUL
  geo.keys = {1, 1, 0, 3, 1024, 0, 1, 1, 1026, 34737, 6, 0, 3072, 0, 1, 32633};
  ASSERT_TRUE(write_test_tiff(path, 7, 5, 8, &geo).ok());
  // TIFF wants values and directories to begin on even offsets. The 7-byte string would push
  // whatever follows it to an odd one unless a padding byte is added.
  for (std::uint64_t offset : classic_layout_offsets(test::read_file(path))) EXPECT_EQ(offset % 2, 0u) << offset;
  const json info = gdalinfo_json(path);
  EXPECT_EQ(info["size"], json::array({7, 5}));
  EXPECT_EQ(gdal_checksums(path).size(), 4u);
}

TEST(TiffWriterTest, BigTiffFromTheSizeThreshold) {
  ScratchDir dir;
  const auto path = dir / "big.tif";
  const GeoReference geo = wgs84_georeference();
  TiffWriteOptions options;
  // Lowering the limit exercises the BigTIFF path with about 1.3 MB of pixels instead of 4 GiB.
  options.bigtiff_threshold = 0;  // every estimate reaches it
  ASSERT_TRUE(write_test_tiff(path, 1100, 300, 8, &geo, options).ok());
  const std::string file = test::read_file(path);
  // Little-endian mark, version 43, offset size 8 and a reserved zero. The explicit length is
  // needed because the literal contains zero bytes.
  EXPECT_EQ(file.substr(0, 8), std::string("II\x2b\0\x08\0\0\0", 8));
  std::string header;
  const auto tags = tiffdump_tags(path, &header);
  EXPECT_NE(header.find("BigTIFF"), std::string::npos) << header;
  // 300 rows in strips of 128 make three strips, whose offsets and sizes are 64 bits wide in this
  // variant.
  EXPECT_TRUE(tags.at(273).starts_with("LONG8 3<")) << tags.at(273);
  EXPECT_TRUE(tags.at(279).starts_with("LONG8 3<")) << tags.at(279);
  const json info = gdalinfo_json(path);
  EXPECT_EQ(info["size"], json::array({1100, 300}));
  EXPECT_EQ(info["geoTransform"], json::array({-180.0, 0.5, 0.0, 90.0, 0.0, -0.5}));
  const std::string wkt = info["coordinateSystem"]["wkt"];
  EXPECT_TRUE(wkt.ends_with("ID[\"EPSG\",4326]]")) << wkt;

  // The same pixels as classic TIFF give the same checksums.
  const auto classic = dir / "classic.tif";
  ASSERT_TRUE(write_test_tiff(classic, 1100, 300, 8, &geo).ok());
  EXPECT_EQ(gdal_checksums(path), gdal_checksums(classic));
}

TEST(TiffWriterTest, SamePixelsAsPngGiveTheSameChecksums) {
  for (std::uint32_t depth : {8u, 16u}) {
    SCOPED_TRACE(depth);
    ScratchDir dir;
    FakeRegionRenderer fake;
    fake.bit_depth = depth;
    // 1030 x 140 leaves a narrow column of 6 pixels and a last band of 12 rows, so partial blocks
    // are compared as well.
    ASSERT_TRUE(write_png_image(1030, 140, depth, dir / "a.png", fake.renderer()).ok());
    ASSERT_TRUE(write_tiff_image(1030, 140, depth, dir / "a.tif", nullptr, fake.renderer()).ok());
    const auto png_sums = gdal_checksums(dir / "a.png");
    // Checked first, since two empty lists from failed gdalinfo runs would also be equal.
    EXPECT_EQ(png_sums.size(), 4u);
    EXPECT_EQ(png_sums, gdal_checksums(dir / "a.tif"));
    EXPECT_EQ(gdalinfo_json(dir / "a.png")["bands"][0]["type"], depth == 16 ? "UInt16" : "Byte");
  }
}

TEST(TiffWriterTest, FailuresLeaveTheTargetAndNoTemporary) {
  ScratchDir dir;
  const auto target = dir / "out.tif";
  test::write_file(target, "previous export");
  const GeoReference geo = utm33_georeference();

  FakeRegionRenderer cancelled;
  cancelled.fail_at_call = 2;
  // Looks at the target from inside the renderer: while blocks are still being rendered, the old
  // content must be in place, so the new image has to be built elsewhere.
  cancelled.on_call = [&] { EXPECT_EQ(test::read_file(target), "previous export"); };
  EXPECT_EQ(write_tiff_image(1100, 300, 8, target, &geo, cancelled.renderer()).error(), "已取消导出");

  ExportRegionRenderer short_block = [](std::uint32_t, std::uint32_t, std::uint32_t w,
                                        std::uint32_t h) -> Result<std::vector<std::uint8_t>> {
    // At 16 bits a pixel takes 8 bytes, so this block is one pixel larger than asked for. The
    // writer must compare the size exactly and name the block's position in the error.
    return std::vector<std::uint8_t>(std::size_t{w} * h * 8 + 8);
  };
  EXPECT_EQ(write_tiff_image(1100, 300, 16, target, nullptr, short_block).error(),
            "正射渲染块 (0, 0) 的像素数量不正确");

  GeoReference no_crs = geo;
  no_crs.keys = {1, 1, 0, 1, 1024, 0, 1, 1};
  // Shared by the refusals below. They must come before any rendering, which the check for an
  // empty call list confirms.
  FakeRegionRenderer unused;
  EXPECT_EQ(write_tiff_image(10, 10, 8, target, &no_crs, unused.renderer()).error(), "源图像未定义可写出的地理坐标系");
  // Joining an empty name leaves a path that ends in a separator and has no file name.
  EXPECT_EQ(write_tiff_image(10, 10, 8, dir.path() / "", nullptr, unused.renderer()).error(), "导出文件名无效");
  EXPECT_TRUE(write_tiff_image(10, 10, 8, dir / "missing" / "x.tif", nullptr, unused.renderer())
                  .error()
                  .starts_with("无法创建 TIFF 临时文件："));
  EXPECT_TRUE(unused.calls.empty());

  // Temporary names are numbered from this counter. Reading it does not advance it, so the names
  // the next export will try can be predicted, as long as no other TIFF export runs meanwhile.
  const std::uint64_t next = export_temp_counter(ExportFileKind::tiff).load();
  for (std::uint64_t seq = next; seq < next + 32; ++seq) test::write_file(dir / temp_file_name(target, seq), "");
  // All 32 names are taken. The writer gives up after them, as number 33 would have been free.
  EXPECT_EQ(write_tiff_image(10, 10, 8, target, nullptr, unused.renderer()).error(), "无法分配 TIFF 临时文件");
  // Removes the blockers, so the listing at the end shows only what the writer itself left.
  for (std::uint64_t seq = next; seq < next + 32; ++seq) std::filesystem::remove(dir / temp_file_name(target, seq));

  EXPECT_EQ(test::read_file(target), "previous export");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.tif"});
}

}  // namespace
}  // namespace brelmanto
