/*
 * Checks a RenderParams group by group and returns at the first group that fails, so the order of
 * the tests decides which message appears. Floats are either tested with finite_in or pass
 * any_non_finite before plain comparisons look at them. validate_output_params applies its own
 * size limit and then runs validate_render_params on an adjusted copy. The caller's record is not
 * changed.
 */
#include "core/validation.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace brelmanto {

namespace {

bool one_of(const std::string& value, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return value == w; });
}

// Inclusive range after a finiteness test; a NaN fails.
bool finite_in(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character that is_hex_digit accepts, since anything else falls through to the last line
// and gives a meaningless number. 'c' gives 2 + 10 = 12.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// "#" and exactly six hexadecimal digits.
bool is_strict_color(const std::string& text) {
  return text.size() == 7 && text[0] == '#' && std::all_of(text.begin() + 1, text.end(), is_hex_digit);
}

// True for the bytes 0x80 to 0xBF, which in UTF-8 can only continue a character begun earlier.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

const Error kOutOfRange{"渲染参数超出有效范围"};

}  // namespace

bool any_non_finite(std::initializer_list<float> values) {
  return std::any_of(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
}

Result<std::array<float, 3>> parse_hex_color(std::string_view text) {
  const Error bad_form{"颜色必须是 #RRGGBB"};
  if (text.empty()) return bad_form;
  // One "#" at most is dropped: "##12345" becomes "#12345", which has the right length and then
  // fails at the digit test.
  if (text.front() == '#') text.remove_prefix(1);
  // Six bytes whose pieces start on character boundaries (a multi-byte character may not straddle).
  if (text.size() != 6 || is_utf8_continuation(text[0]) || is_utf8_continuation(text[2]) ||
      is_utf8_continuation(text[4])) {
    return bad_form;
  }
  std::array<float, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    const char hi = text[2 * i];
    const char lo = text[2 * i + 1];
    // Six bytes of the right shape that are not all digits, such as "12345g", end here with a
    // message different from the one for a wrong length.
    if (!is_hex_digit(hi) || !is_hex_digit(lo)) return fail("无效颜色");
    // "80" gives 8 * 16 + 0 = 128 and so about 0.502; "ff" gives 255 and so exactly 1.
    rgb[i] = static_cast<float>(hex_value(hi) * 16 + hex_value(lo)) / 255.0f;
  }
  return rgb;
}

Status check_contour_params(const RenderParams& p) {
  if (!finite_in(p.contourInterval, 0.01f, 1000000.0f) || !finite_in(p.contourWidth, 0.1f, 30.0f) ||
      !finite_in(p.contourMajorWidth, 0.1f, 30.0f) || !finite_in(p.contourOpacity, 0.0f, 100.0f) ||
      !finite_in(p.contourSmoothing, 0.0f, 5.0f)) {
    return fail("等高线参数超出范围");
  }
  if (p.contourMajorEvery < 1 || p.contourMajorEvery > 20) return fail("主等高线间隔超出范围");
  // Passes the parser's own message on. Unlike the colours checked by is_strict_color, this one
  // may come without "#".
  if (auto color = parse_hex_color(p.contourColor); !color) return fail(color.error());
  return {};
}

Status validate_render_params(const RenderParams& p) {
  if (!one_of(p.exportTerrainScale, {"source", "half", "quarter", "preview"})) return fail("无效的导出地形精度");
  if (p.outputBitDepth != 8 && p.outputBitDepth != 16) return fail("输出位深仅支持8或16");
  if (!finite_in(p.textureExposure, -4.0f, 4.0f) || !finite_in(p.sceneExposure, -4.0f, 4.0f)) {
    return fail("曝光应在-4至4 EV之间");
  }
  if (!finite_in(p.sceneGamma, 0.1f, 4.0f)) return fail("场景Gamma应在0.1至4之间");
  for (float v : {p.textureContrast, p.textureShadows, p.textureHighlights, p.textureSaturation, p.sceneBrightness,
                  p.sceneContrast, p.sceneSaturation, p.sceneTemperature, p.sceneShadows, p.sceneHighlights}) {
    if (!finite_in(v, -100.0f, 100.0f)) return fail("调色参数应在-100至100之间");
  }
  if (!one_of(p.stretchType, {"none", "minmax", "stddev", "equalize", "percentclip"}) ||
      !one_of(p.elevationBlend, {"color", "normal"}) || !finite_in(p.stretchDeviations, 0.1f, 10.0f) ||
      !finite_in(p.stretchLow, 0.0f, 49.0f) || !finite_in(p.stretchHigh, 0.0f, 49.0f)) {
    return fail("无效的拉伸或混合参数");
  }
  // Has to run before the plain comparisons below: one-sided tests such as heightScale > 0 would
  // let infinity through. For cameraYaw, sunAzimuth and cameraPan, which have no range here, it is
  // the only test.
  if (any_non_finite({p.sunAltitude, p.sunAzimuth, p.sunSize, p.sunIntensity, p.skyIntensity, p.fogDensity,
                      p.cameraYaw, p.cameraPitch, p.cameraDistance, p.fieldOfView, p.exposure, p.gamma, p.bloom,
                      p.heightScale, p.heightCurve, p.heightOffset, p.heightStep, p.cameraPan[0], p.cameraPan[1],
                      p.cameraPan[2]})) {
    return kOutOfRange;
  }
  // The ends differ: a field of view of 0 or 175 fails, while a pitch of 0 or 90 passes. The !(x >
  // 0) form also rejects a NaN.
  if (p.width < 16 || p.width > 4096 || p.height < 16 || p.height > 4096 || !(p.cameraDistance > 0.0f) ||
      !(p.gamma > 0.0f) || p.samples < 1 || p.samples > 65536 || !(p.fieldOfView > 0.0f) ||
      !(p.fieldOfView < 175.0f) || !(p.cameraPitch >= 0.0f && p.cameraPitch <= 90.0f) || !(p.heightScale > 0.0f)) {
    return kOutOfRange;
  }
  // Outside "nonlinear" the curve must be exactly 1, so "linear" with a curve of 2 fails although
  // 2 is within the range.
  if (!one_of(p.heightScaleMode, {"linear", "accelerated", "nonlinear"}) ||
      !(p.heightCurve >= 0.01f && p.heightCurve <= 1000.0f) ||
      (p.heightScaleMode != "nonlinear" && p.heightCurve != 1.0f) || !(p.heightOffset >= 0.0f)) {
    return kOutOfRange;
  }
  // Completes the 0 to 100 range of heightOffset, whose lower end was tested in the step before.
  if (!(p.sunSize > 0.0f) || !(p.heightOffset <= 100.0f) || !(p.skyIntensity >= 0.0f) ||
      !(p.sunIntensity >= 0.0f) || !(p.sunAltitude >= 0.0f && p.sunAltitude <= 90.0f) || !(p.heightStep >= 0.0f)) {
    return kOutOfRange;
  }
  if (!one_of(p.skyModel, {"atmosphere", "constant"})) return kOutOfRange;
  // 50 bounces pass only with experimentalBounces set; without it 16 is already too many.
  const std::uint32_t max_bounces = p.experimentalBounces ? 100 : 15;
  if (!(p.exposure >= 0.0f) || p.maxBounces < 1 || p.maxBounces > max_bounces ||
      !finite_in(p.shadowPadding, 1.0f, 200.0f)) {
    return kOutOfRange;
  }
  if (Status s = check_contour_params(p); !s) return s;
  for (float v : {p.outputContrast, p.outputSaturation, p.outputTemperature, p.outputShadows, p.outputHighlights}) {
    if (!finite_in(v, -100.0f, 100.0f)) return fail("导出后处理参数应在-100至100之间");
  }
  // Both values are known to be finite by now, and anything other than 0 is refused, however
  // small.
  if (p.fogDensity != 0.0f || p.bloom != 0.0f) return fail("当前基线尚未启用雾和泛光");
  if (!one_of(p.surface, {"bilinear", "bicubic", "cube", "poly"}) ||
      !one_of(p.projection, {"perspective", "orthographic", "isometric"})) {
    return fail("无效的表面或投影类型");
  }
  for (float v : {p.materialOpacity, p.textureOpacity, p.elevationOpacity}) {
    if (!finite_in(v, 0.0f, 100.0f)) return fail("不透明度应在0至100之间");
  }
  // Pointers, because a list of std::string would copy all eight texts.
  for (const std::string* c : {&p.sunColor, &p.skyColor, &p.materialColor, &p.rampColors[0], &p.rampColors[1],
                               &p.rampColors[2], &p.rampColors[3], &p.rampColors[4]}) {
    if (!is_strict_color(*c)) return fail("颜色格式无效");
  }
  if (!one_of(p.appearanceMode, {"texture", "material", "elevation"}) ||
      !one_of(p.colorRamp, {"terrain", "spectral", "grayscale", "custom"}) ||
      !one_of(p.rampInterpolation, {"continuous", "discrete"})) {
    return fail("无效的外观模式或高程色带");
  }
  return {};
}

Status validate_output_params(const RenderParams& params) {
  if (params.width < 1 || params.width > kMaxExportSide || params.height < 1 || params.height > kMaxExportSide) {
    return fail("导出尺寸应在 1 至 " + std::to_string(kMaxExportSide) + " 之间");
  }
  RenderParams check = params;
  // The real size was judged above, so the copy only has to get past the live view's 16 to 4096
  // test: an export of 20000 x 8 is checked as 4096 x 16. A failure returned from here therefore
  // concerns some other field.
  check.width = std::clamp<std::uint32_t>(check.width, 16, 4096);
  check.height = std::clamp<std::uint32_t>(check.height, 16, 4096);
  return validate_render_params(check);
}

}  // namespace brelmanto
