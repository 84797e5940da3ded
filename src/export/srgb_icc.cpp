// The sRGB ICC profile (version 4.4, display class, parametric tone curve) written into every TIFF.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "export/geotiff.h"

namespace brelmanto {

namespace {

class ProfileBuilder {
 public:
  std::array<std::uint8_t, 588> bytes{};
  std::size_t at = 0;

  void sig(std::string_view s) {
    std::memcpy(bytes.data() + at, s.data(), 4);
    at += 4;
  }
  void u32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) bytes[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u16(std::uint16_t v) {
    bytes[at++] = static_cast<std::uint8_t>(v >> 8);
    bytes[at++] = static_cast<std::uint8_t>(v);
  }
  void seek(std::size_t offset) { at = offset; }

  // Multi-localised text with one enUS record in UTF-16 big-endian.
  void mluc(std::string_view text) {
    sig("mluc");
    u32(0);
    u32(1);   // records
    u32(12);  // record size
    sig("enUS");
    u32(static_cast<std::uint32_t>(text.size() * 2));
    u32(28);  // text offset from the tag start
    for (char c : text) u16(static_cast<std::uint16_t>(c));
  }
  void xyz(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    sig("XYZ ");
    u32(0);
    u32(x);
    u32(y);
    u32(z);
  }
};

constexpr std::string_view kDescription = "sRGB built-in";
constexpr std::string_view kCopyright = "No copyright, use freely";  // 24 characters

std::array<std::uint8_t, 588> build_profile() {
  static_assert(kCopyright.size() == 24);
  struct Tag {
    const char* signature;
    std::uint32_t offset;
    std::uint32_t size;
  };
  // Tag data follows the 128-byte header and the table of 11 entries (4 + 11 × 12 bytes).
  constexpr std::uint32_t kDesc = 264, kCprt = 320, kWtpt = 396, kChad = 416, kRxyz = 460, kBxyz = 480, kGxyz = 500,
                          kCurve = 520, kChrm = 552;
  constexpr Tag kTags[] = {
      {"desc", kDesc, 28 + 2 * kDescription.size()}, {"cprt", kCprt, 28 + 2 * kCopyright.size()},
      {"wtpt", kWtpt, 20}, {"chad", kChad, 44}, {"rXYZ", kRxyz, 20}, {"bXYZ", kBxyz, 20}, {"gXYZ", kGxyz, 20},
      {"rTRC", kCurve, 32}, {"gTRC", kCurve, 32}, {"bTRC", kCurve, 32}, {"chrm", kChrm, 36},
  };

  ProfileBuilder p;
  p.u32(588);
  p.sig("lcms");
  p.u32(0x04400000);  // version 4.4.0
  p.sig("mntr");
  p.sig("RGB ");
  p.sig("XYZ ");
  for (std::uint16_t v : {2026, 11, 8, 10, 2, 42}) p.u16(v);
  p.sig("acsp");
  p.sig("MSFT");
  p.u32(0);  // flags
  p.u32(0);  // manufacturer
  p.u32(0);  // model
  p.u32(0);  // attributes
  p.u32(0);
  p.u32(0);  // rendering intent
  p.u32(0x0000F6D6);
  p.u32(0x00010000);
  p.u32(0x0000D32D);
  p.sig("lcms");  // creator; profile ID and reserved bytes stay zero

  p.seek(128);
  p.u32(sizeof kTags / sizeof kTags[0]);
  for (const Tag& t : kTags) {
    p.sig(t.signature);
    p.u32(t.offset);
    p.u32(t.size);
  }

  p.seek(kDesc);
  p.mluc(kDescription);
  p.seek(kCprt);
  p.mluc(kCopyright);
  p.seek(kWtpt);
  p.xyz(0x0000F6D6, 0x00010000, 0x0000D32D);
  p.seek(kChad);
  p.sig("sf32");
  p.u32(0);
  for (std::uint32_t v : {0x00010C42u, 0x000005DEu, 0xFFFFF325u, 0x00000793u, 0x0000FD90u, 0xFFFFFBA1u, 0xFFFFFDA2u,
                          0x000003DCu, 0x0000C06Eu}) {
    p.u32(v);
  }
  p.seek(kRxyz);
  p.xyz(0x00006FA0, 0x000038F5, 0x00000390);
  p.seek(kBxyz);
  p.xyz(0x0000249F, 0x00000F84, 0x0000B6C3);
  p.seek(kGxyz);
  p.xyz(0x00006297, 0x0000B787, 0x000018D9);
  p.seek(kCurve);
  p.sig("para");
  p.u32(0);
  p.u16(3);  // function type 3: (a·X + b)^γ above d, c·X below
  p.u16(0);
  for (std::uint32_t v : {0x00026666u, 0x0000F2A7u, 0x00000D59u, 0x000013D0u, 0x00000A5Bu}) p.u32(v);
  p.seek(kChrm);
  p.sig("chrm");
  p.u32(0);
  p.u16(3);  // channels
  p.u16(0);  // colorant type
  for (std::uint32_t v : {0x0000A3D7u, 0x0000547Bu, 0x00004CCDu, 0x0000999Au, 0x00002666u, 0x00000F5Cu}) p.u32(v);
  CHECK_EQ(p.at, std::size_t{588});
  return p.bytes;
}

}  // namespace

const std::array<std::uint8_t, 588>& srgb_icc_profile() {
  static const std::array<std::uint8_t, 588> profile = build_profile();
  return profile;
}

}  // namespace brelmanto
