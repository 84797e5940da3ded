#pragma once
// Decoding of overlay textures (JPEG, PNG, TIFF) into straight-alpha RGBA that fits 4096 x 4096.
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "core/texture_image.h"
#include "platform/result.h"

namespace brelmanto {

inline constexpr std::uint32_t kTextureInputLimit = 16384;
inline constexpr std::uint32_t kTextureSide = 4096;

// The TIFF ExtraSamples list says the alpha is premultiplied.
bool is_associated_alpha(std::span<const std::uint16_t> extra_samples);

// Undoes premultiplied alpha in place; a pixel with alpha 0 becomes transparent black.
void unpremultiply_rgba8(std::span<std::uint8_t> rgba);

// The stored size: fitted into 4096 x 4096 without enlarging, each side at least 1.
std::pair<std::uint32_t, std::uint32_t> texture_target_size(std::uint32_t width, std::uint32_t height);

// The JPEG scale denominator (8, 4, 2 or 1): the smallest scale at which both sides still reach
// the target size.
int texture_jpeg_scale_denominator(std::uint32_t width, std::uint32_t height, std::uint32_t target_width,
                                   std::uint32_t target_height);

// Resizes RGBA8 pixels with a triangle (bilinear) filter.
std::vector<std::uint8_t> resize_rgba8_triangle(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                                                std::uint32_t height, std::uint32_t new_width, std::uint32_t new_height);

// Reads the file (format by signature, else by extension) into a texture named after the file.
Result<TextureImage> decode_texture(const std::filesystem::path& path);

}  // namespace brelmanto
