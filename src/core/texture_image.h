#pragma once
// The decoded overlay texture: straight (not premultiplied) RGBA, 8 bits per sample, rows top first.
#include <cstdint>
#include <string>
#include <vector>

namespace brelmanto {

// Largest side of a texture after fitting.
inline constexpr std::uint32_t kMaxTextureSide = 4096;

struct TextureImage {
  std::string name;                  // file name of the chosen path; empty when it has none
  std::uint32_t width = 0;           // 1 .. kMaxTextureSide
  std::uint32_t height = 0;          // 1 .. kMaxTextureSide
  std::vector<std::uint8_t> pixels;  // width x height x 4 bytes: R, G, B, A
};

}  // namespace brelmanto
