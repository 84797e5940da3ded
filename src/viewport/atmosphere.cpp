/*
 * Integrates sunlight through a shell of air that thins exponentially with height, using midpoint
 * steps. sun_transmittance follows one ray from the ground towards the sun; precompute_sky_map
 * follows a view ray for each texel above the horizon and, from each sample on it, a second ray
 * towards the sun. The two sun disk functions work on angles alone, without the air.
 */
#include "viewport/atmosphere.h"

#include <algorithm>
#include <cmath>

namespace brelmanto {
namespace {

// Units are scale heights (8 km).
constexpr double kPlanet = 796.375;
// The shell ends 10 units above the ground: (796.375 + 10) squared. Change kPlanet, this and
// kShellSquares together.
constexpr double kTopSquared = 650240.640625;
constexpr double kShellSquares = 16027.5;  // top squared minus planet squared
constexpr double kExtinction[3] = {0.06416, 0.12576, 0.28256};
constexpr double kRayleigh[3] = {0.0464, 0.108, 0.2648};

double altitude_radians(float degrees) {
  double a = std::isfinite(degrees) ? std::clamp(static_cast<double>(degrees), 0.0, 90.0) : 45.0;
  return a * M_PI / 180.0;
}

double density(double x, double y, double z) {
  double r = std::sqrt(x * x + y * y + z * z);
  return std::exp(-std::max(r - kPlanet, 0.0));
}

}  // namespace

std::array<float, 3> sun_transmittance(float altitude_degrees) {
  const double a = altitude_radians(altitude_degrees);
  const double dx = std::cos(a), dz = std::sin(a);
  const double c = kPlanet * dz;
  // Positive root of s*s + 2*c*s = kShellSquares, the distance to the top of the shell. Overhead,
  // c = 796.375 gives s = 10; at the horizon, c = 0 gives about 126.6.
  const double s = std::sqrt(std::max(c * c + kShellSquares, 0.0)) - c;
  const double step = std::max(s, 0.0) / 8.0;
  double tau = 0.0;
  for (int k = 0; k < 8; ++k) {
    const double t = (k + 0.5) * step;
    tau += density(dx * t, 0.0, kPlanet + dz * t);
  }
  tau *= step;
  return {static_cast<float>(std::exp(-kExtinction[0] * tau)), static_cast<float>(std::exp(-kExtinction[1] * tau)),
          static_cast<float>(std::exp(-kExtinction[2] * tau))};
}

SkyMap precompute_sky_map(float altitude_degrees) {
  const double a = altitude_radians(altitude_degrees);
  const double lx = std::cos(a), lz = std::sin(a);
  SkyMap map;
  // Must clamp as altitude_radians does, or the stored altitude would differ from the one computed
  // with.
  map.altitude = std::isfinite(altitude_degrees) ? std::clamp(altitude_degrees, 0.0f, 90.0f) : 45.0f;
  map.rgb.assign(static_cast<std::size_t>(kSkyMapWidth) * kSkyMapHeight * 3, 0.0f);
  std::vector<double> texels(map.rgb.size(), 0.0);
  double sum_w = 0.0, sum_lum = 0.0, sum_rgb[3] = {0, 0, 0};
  for (int i = 0; i < kSkyMapHeight; ++i) {
    const double theta = M_PI * (1.0 - (i + 0.5) / kSkyMapHeight);
    const double ct = std::cos(theta), st = std::sin(theta);
    // theta runs from the zenith, so rows 0 to 31 look below the horizon and keep their zeros.
    if (ct <= 0.0) continue;
    for (int j = 0; j < kSkyMapWidth; ++j) {
      // Azimuth falls along the row and crosses 0, the sun's side, between columns 63 and 64.
      const double phi = 2.0 * M_PI * (1.0 - (j + 0.5) / kSkyMapWidth) - M_PI;
      const double vx = st * std::cos(phi), vy = st * std::sin(phi), vz = ct;
      const double u = std::max(kPlanet * vz, 0.0);
      const double h = (std::sqrt(u * u + kShellSquares) - u) / 16.0;
      double sum[3] = {0, 0, 0};
      double view_depth = 0.0;
      for (int n = 0; n < 16; ++n) {
        const double t = (n + 0.5) * h;
        const double px = vx * t, py = vy * t, pz = kPlanet + vz * t;
        const double rho = density(px, py, pz);
        const double w = px * lx + pz * lz;
        const double p2 = px * px + py * py + pz * pz;
        const double sun_len = std::max(std::sqrt(std::max(w * w - (p2 - kTopSquared), 0.0)) - w, 0.0);
        const double e = sun_len / 8.0;
        double sun_depth = 0.0;
        for (int k = 0; k < 8; ++k) {
          const double q = (k + 0.5) * e;
          sun_depth += density(px + lx * q, py, pz + lz * q);
        }
        sun_depth *= e;
        // The half step brings the view depth up to this sample's midpoint; the whole step is
        // added only after use.
        const double tau = sun_depth + view_depth + rho * h / 2.0;
        for (int c = 0; c < 3; ++c) sum[c] += rho * std::exp(-kExtinction[c] * tau);
        view_depth += rho * h;
      }
      const double mu = std::clamp(vx * lx + vz * lz, -1.0, 1.0);
      const double P = 0.05968310365946075 * (1.0 + mu * mu);
      // The powered term shrinks from 3.0976 at mu = -1 to 0.0576 at mu = 1, which makes the glow
      // around the sun. Q is the same for all channels; only P is tinted.
      const double Q = 0.05042028597151244 * (1.0 + mu * mu) / (2.5776 * std::pow(1.5776 - 1.52 * mu, 1.5)) * 0.016;
      double texel[3];
      for (int c = 0; c < 3; ++c) texel[c] = (Q + kRayleigh[c] * P) * h * sum[c];
      const std::size_t at = (static_cast<std::size_t>(i) * kSkyMapWidth + j) * 3;
      for (int c = 0; c < 3; ++c) texels[at + c] = texel[c];
      // st accounts for texel rows narrowing towards the zenith, ct for light falling obliquely on
      // level ground.
      const double wgt = ct * st;
      sum_w += wgt;
      sum_lum += wgt * (0.2126 * texel[0] + 0.7152 * texel[1] + 0.0722 * texel[2]);
      for (int c = 0; c < 3; ++c) sum_rgb[c] += wgt * texel[c];
    }
  }
  const double Y = sum_lum / sum_w;
  const bool normalise = Y > 0.0 && std::isfinite(Y);
  for (std::size_t k = 0; k < texels.size(); ++k)
    map.rgb[k] = static_cast<float>(normalise ? texels[k] / Y : texels[k]);
  for (int c = 0; c < 3; ++c)
    map.mean_color[c] = static_cast<float>(normalise ? sum_rgb[c] / sum_w / Y : sum_rgb[c] / sum_w);
  return map;
}

float sun_angular_radius(float sun_size_degrees) {
  // The argument order handles NaN: max(0.01f, NaN) compares false and yields 0.01f.
  const float size = std::min(90.0f, std::max(0.01f, sun_size_degrees));
  return size * 0.5f * static_cast<float>(M_PI / 180.0);
}

float sun_disk_mean_sine(float a, float theta) {
  // The whole disk is above the horizon, so nothing is cut off and the mean has a closed form.
  if (a >= theta) return std::sin(a) * (1.0f + std::cos(theta)) / 2.0f;
  const double ct = std::cos(theta);
  const double sa = std::sin(a), ca = std::cos(a);
  double sum = 0.0;
  for (int i = 0; i < 16; ++i) {
    // Even steps in cosine give rings of equal solid angle, so all 16 * 32 samples weigh the same.
    const double c = 1.0 - (i + 0.5) / 16.0 * (1.0 - ct);
    const double s = std::sqrt(std::max(1.0 - c * c, 0.0));
    for (int j = 0; j < 32; ++j) {
      const double angle = (2 * j + 1) * M_PI / 32.0;
      sum += std::max(0.0, sa * c + ca * s * std::cos(angle));
    }
  }
  return static_cast<float>(sum / 512.0);
}

}  // namespace brelmanto
