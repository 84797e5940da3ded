#pragma once
// How the terrain is rendered and exported: 76 fields in a fixed order, exchanged with the page as
// JSON with the field names as keys. Ranges, words and colour forms are checked in validation.h.
#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace brelmanto {

struct RenderParams {
  float sunAltitude = 45.0f;
  float sunAzimuth = 135.0f;
  float sunSize = 1.0f;
  float sunIntensity = 100.0f;
  std::string sunColor = "#fff1db";
  float skyIntensity = 45.0f;
  std::string skyColor = "#a9c9e8";
  std::string skyModel = "atmosphere";
  std::uint32_t maxBounces = 8;
  bool experimentalBounces = false;
  float fogDensity = 0.0f;
  float cameraYaw = 45.0f;
  float cameraPitch = 35.0f;
  float cameraDistance = 10.0f;
  std::array<float, 3> cameraPan{0.0f, 0.0f, 0.0f};
  float fieldOfView = 45.0f;
  float exposure = 1.0f;
  float gamma = 2.2f;
  float bloom = 0.0f;
  float sceneExposure = 0.0f;
  float sceneGamma = 2.2f;
  float sceneBrightness = 0.0f;
  float sceneContrast = 0.0f;
  float sceneSaturation = 0.0f;
  float sceneTemperature = 0.0f;
  float sceneShadows = 0.0f;
  float sceneHighlights = 0.0f;
  float textureExposure = 0.0f;
  float textureContrast = 0.0f;
  float textureShadows = 0.0f;
  float textureHighlights = 0.0f;
  float textureSaturation = 0.0f;
  float outputContrast = 0.0f;
  float outputSaturation = 0.0f;
  float outputTemperature = 0.0f;
  float outputShadows = 0.0f;
  float outputHighlights = 0.0f;
  std::string stretchType = "none";
  float stretchDeviations = 2.0f;
  float stretchLow = 2.0f;
  float stretchHigh = 2.0f;
  bool contourEnabled = false;
  float contourInterval = 5.0f;
  float contourWidth = 0.65f;
  float contourSmoothing = 1.0f;
  std::string contourColor = "#6b6258";
  float contourOpacity = 45.0f;
  std::uint32_t contourMajorEvery = 5;
  float contourMajorWidth = 1.1f;
  std::string elevationBlend = "color";
  float heightScale = 1.0f;
  std::string heightScaleMode = "linear";
  float heightCurve = 1.0f;
  float heightOffset = 0.0f;
  float heightStep = 0.0f;
  std::int32_t lod = 0;
  std::string surface = "bilinear";
  std::string materialColor = "#d5d2c9";
  std::string appearanceMode = "material";
  std::string colorRamp = "terrain";
  std::string rampInterpolation = "continuous";
  float materialOpacity = 100.0f;
  float textureOpacity = 100.0f;
  float elevationOpacity = 100.0f;
  std::array<std::string, 5> rampColors{"#26523b", "#6e9152", "#b3a36e", "#9c856e", "#f0ede3"};
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t samples = 256;
  std::uint8_t outputBitDepth = 8;
  std::string exportTerrainScale = "source";
  std::string projection = "perspective";
  bool grid = true;
  bool exportShadow = false;
  bool exportOrthographic = false;
  bool exportGeoreference = false;
  float shadowPadding = 20.0f;

  // Field by field: floats compare as numbers (NaN equals nothing, -0 equals 0), texts byte by byte.
  bool operator==(const RenderParams&) const = default;
};

inline constexpr std::size_t kRenderParamsFieldCount = 76;

RenderParams render_params_default();

// Reads the object form (keys by exact name, unknown keys skipped, absent fields defaulted) or the
// array form (fields in declaration order, at most 76). Checks form and type only.
Result<RenderParams> render_params_from_value(const nlohmann::json& value);

// The written form: one object with all 76 keys (the object keeps them in byte order of the key),
// f32 widened to double, non-finite floats as null.
nlohmann::json serialize_render_params(const RenderParams& params);

void serialize_camera_pan_field(nlohmann::json& object, const std::array<float, 3>& pan);
void serialize_lod_field(nlohmann::json& object, std::int32_t lod);
void serialize_output_bit_depth_field(nlohmann::json& object, std::uint8_t depth);
void serialize_ramp_colors_field(nlohmann::json& object, const std::array<std::string, 5>& colors);

// Calls f(key, field) for every field in declaration order. Used by the reader and the writer, and
// by anything else that must walk the record generically.
template <typename P, typename F>
void visit_render_params(P& p, F&& f) {
  f("sunAltitude", p.sunAltitude);
  f("sunAzimuth", p.sunAzimuth);
  f("sunSize", p.sunSize);
  f("sunIntensity", p.sunIntensity);
  f("sunColor", p.sunColor);
  f("skyIntensity", p.skyIntensity);
  f("skyColor", p.skyColor);
  f("skyModel", p.skyModel);
  f("maxBounces", p.maxBounces);
  f("experimentalBounces", p.experimentalBounces);
  f("fogDensity", p.fogDensity);
  f("cameraYaw", p.cameraYaw);
  f("cameraPitch", p.cameraPitch);
  f("cameraDistance", p.cameraDistance);
  f("cameraPan", p.cameraPan);
  f("fieldOfView", p.fieldOfView);
  f("exposure", p.exposure);
  f("gamma", p.gamma);
  f("bloom", p.bloom);
  f("sceneExposure", p.sceneExposure);
  f("sceneGamma", p.sceneGamma);
  f("sceneBrightness", p.sceneBrightness);
  f("sceneContrast", p.sceneContrast);
  f("sceneSaturation", p.sceneSaturation);
  f("sceneTemperature", p.sceneTemperature);
  f("sceneShadows", p.sceneShadows);
  f("sceneHighlights", p.sceneHighlights);
  f("textureExposure", p.textureExposure);
  f("textureContrast", p.textureContrast);
  f("textureShadows", p.textureShadows);
  f("textureHighlights", p.textureHighlights);
  f("textureSaturation", p.textureSaturation);
  f("outputContrast", p.outputContrast);
  f("outputSaturation", p.outputSaturation);
  f("outputTemperature", p.outputTemperature);
  f("outputShadows", p.outputShadows);
  f("outputHighlights", p.outputHighlights);
  f("stretchType", p.stretchType);
  f("stretchDeviations", p.stretchDeviations);
  f("stretchLow", p.stretchLow);
  f("stretchHigh", p.stretchHigh);
  f("contourEnabled", p.contourEnabled);
  f("contourInterval", p.contourInterval);
  f("contourWidth", p.contourWidth);
  f("contourSmoothing", p.contourSmoothing);
  f("contourColor", p.contourColor);
  f("contourOpacity", p.contourOpacity);
  f("contourMajorEvery", p.contourMajorEvery);
  f("contourMajorWidth", p.contourMajorWidth);
  f("elevationBlend", p.elevationBlend);
  f("heightScale", p.heightScale);
  f("heightScaleMode", p.heightScaleMode);
  f("heightCurve", p.heightCurve);
  f("heightOffset", p.heightOffset);
  f("heightStep", p.heightStep);
  f("lod", p.lod);
  f("surface", p.surface);
  f("materialColor", p.materialColor);
  f("appearanceMode", p.appearanceMode);
  f("colorRamp", p.colorRamp);
  f("rampInterpolation", p.rampInterpolation);
  f("materialOpacity", p.materialOpacity);
  f("textureOpacity", p.textureOpacity);
  f("elevationOpacity", p.elevationOpacity);
  f("rampColors", p.rampColors);
  f("width", p.width);
  f("height", p.height);
  f("samples", p.samples);
  f("outputBitDepth", p.outputBitDepth);
  f("exportTerrainScale", p.exportTerrainScale);
  f("projection", p.projection);
  f("grid", p.grid);
  f("exportShadow", p.exportShadow);
  f("exportOrthographic", p.exportOrthographic);
  f("exportGeoreference", p.exportGeoreference);
  f("shadowPadding", p.shadowPadding);
}

}  // namespace brelmanto
