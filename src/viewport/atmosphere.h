#pragma once
// The atmosphere model: the sun's transmittance through the air and the single-scattering sky
// radiance map, and the mean over the sun disk of the sine of elevation.
#include <array>
#include <vector>

namespace brelmanto {

inline constexpr int kSkyMapWidth = 128;
inline constexpr int kSkyMapHeight = 64;

struct SkyMap {
  std::vector<float> rgb;  // kSkyMapHeight rows of kSkyMapWidth RGB texels, row 0 first (nadir side)
  float altitude = 45.0f;  // sun altitude actually used, degrees
  std::array<float, 3> mean_color{1.0f, 1.0f, 1.0f};  // cosine-weighted mean colour, luminance 1
};

// Transmittance (r, g, b) of sunlight at the given altitude in degrees (clamped to 0..90, 45 when
// not finite).
std::array<float, 3> sun_transmittance(float altitude_degrees);

// The 128 x 64 sky map for a sun at the given altitude and azimuth 0; rows below the horizon are 0.
SkyMap precompute_sky_map(float altitude_degrees);

// Angular radius in radians of a sun disk of the given diameter in degrees (clamped to 0.01..90).
float sun_angular_radius(float sun_size_degrees);

// Mean over the sun disk (angular radius theta) of max(0, sine of elevation) for a sun centre at
// altitude a (radians).
float sun_disk_mean_sine(float altitude_radians, float theta);

}  // namespace brelmanto
