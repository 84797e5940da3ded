#pragma once
// The decoded overlay texture: straight (not premultiplied) RGBA, 8 bits per sample, rows top first.
#include <cstdint>
#include <string>
#include <vector>

namespace brelmanto {

struct TextureImage {
  std::string name;  // the file name of the chosen path
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width x height x 4

  bool operator==(const TextureImage&) const = default;
};

}  // namespace brelmanto
