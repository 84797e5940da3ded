/*
 * Carries RenderParams between the C++ record and JSON, with visit_render_params supplying the
 * field names, types and order for both directions. Reading starts from a default record and
 * overwrites the fields the JSON supplies; the compiler picks a read_field overload from each
 * field's type, and the first field that fails ends the read with its message. Writing walks the
 * same fields and picks the JSON form from the type. Kind, array length and integer width are
 * checked here, while limits on a field's meaning are not, so a negative sunSize passes.
 */
#include "core/render_params.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "core/json_util.h"

namespace brelmanto {

using nlohmann::json;

RenderParams render_params_default() { return RenderParams{}; }

namespace {

// These three wrappers turn a message from json_util into an Error, which converts to a failed
// Status, so a reader can report a bad value in one return statement.
Error invalid_type(std::string_view where, const json& v, std::string_view expected) {
  return fail(json_invalid_type(where, v, expected));
}

Error invalid_value(std::string_view where, const json& v, std::string_view expected) {
  return fail(json_invalid_value(where, v, expected));
}

Error invalid_length(std::string_view where, std::size_t n, std::string_view expected) {
  return fail(json_invalid_length(where, n, expected));
}

// Nearest f32 of a double; magnitudes beyond the f32 range become infinite.
float nearest_f32(double d) {
  // Half an ulp above the largest float: from here on the value rounds to infinity.
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  // FLT_MAX is 2^128 - 2^104, so the bound is 2^128 - 2^103. That exact tie rounds to even, which
  // is infinity, hence >= and not >. The test comes before the cast because C++ leaves the
  // conversion of a double outside the float range undefined. 1e39 becomes infinity here; NaN and
  // infinities skip the branch and are cast as they are.
  if (std::isfinite(d) && std::fabs(d) >= kOverflow) {
    return d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// Whole numbers are accepted for float fields, so 45 and 45.0 both read as 45. Integers above 2^24
// may lose their last digits: 16777217 becomes 16777216. Null is refused like any other value that
// is not a number.
Status read_field(const json& v, float& out, std::string_view where) {
  switch (v.type()) {
    case json::value_t::number_integer: out = static_cast<float>(v.get<std::int64_t>()); return {};
    case json::value_t::number_unsigned: out = static_cast<float>(v.get<std::uint64_t>()); return {};
    case json::value_t::number_float: out = nearest_f32(v.get<double>()); return {};
    default: return invalid_type(where, v, "f32");
  }
}

// Integers only: a number written with a fraction or an exponent is of the wrong type.
template <typename T>
Status read_integer(const json& v, T& out, std::string_view where, std::string_view expected) {
  // The unsigned test must come first because is_number_integer() is also true for unsigned
  // values. Without it, a number above the int64 maximum would be fetched as int64 and wrap to a
  // negative one.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(where, v, expected);
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // For unsigned targets the minimum is 0, so -1 fails here for u8 and u32. The i > 0 guard
    // keeps negative values out of the unsigned comparison, where -1 would turn into 2^64 - 1 and
    // be refused even for i32.
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (i > 0 && static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return invalid_value(where, v, expected);
    }
    out = static_cast<T>(i);
    return {};
  }
  return invalid_type(where, v, expected);
}

Status read_field(const json& v, std::uint32_t& out, std::string_view where) {
  return read_integer(v, out, where, "u32");
}
Status read_field(const json& v, std::int32_t& out, std::string_view where) {
  return read_integer(v, out, where, "i32");
}
Status read_field(const json& v, std::uint8_t& out, std::string_view where) {
  return read_integer(v, out, where, "u8");
}

Status read_field(const json& v, bool& out, std::string_view where) {
  if (!v.is_boolean()) return invalid_type(where, v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read_field(const json& v, std::string& out, std::string_view where) {
  if (!v.is_string()) return invalid_type(where, v, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

// Elements go through the float overload above and are collected in a local array, so `out` keeps
// its old value if one of them fails. An element's error carries the name of the whole field,
// without the index.
Status read_field(const json& v, std::array<float, 3>& out, std::string_view where) {
  if (!v.is_array()) return invalid_type(where, v, "an array of length 3");
  if (v.size() != 3) return invalid_length(where, v.size(), "an array of length 3");
  std::array<float, 3> r{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (Status s = read_field(v[i], r[i], where); !s) return s;
  }
  out = r;
  return {};
}

Status read_field(const json& v, std::array<std::string, 5>& out, std::string_view where) {
  if (!v.is_array()) return invalid_type(where, v, "an array of length 5");
  if (v.size() != 5) return invalid_length(where, v.size(), "an array of length 5");
  std::array<std::string, 5> r;
  for (std::size_t i = 0; i < 5; ++i) {
    if (Status s = read_field(v[i], r[i], where); !s) return s;
  }
  out = std::move(r);
  return {};
}

}  // namespace

// Both input forms fill the same default record, so whatever the input leaves out keeps its
// default: {} and [] each give the plain defaults.
Result<RenderParams> render_params_from_value(const json& value) {
  RenderParams p = render_params_default();
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      Status status;
      // Init-captures: clang 14 cannot capture structured bindings directly.
      visit_render_params(p, [&, &key = key, &member = member](std::string_view name, auto& field) {
        // Every member is compared with all the field names. A key that matches none leaves status
        // successful, which is how unknown keys are skipped.
        if (name == key) status = read_field(member, field, name);
      });
      // Members come in byte order of their keys, not in the order of the text, so with both
      // "width" and "cameraYaw" wrong the message names cameraYaw.
      if (!status) return fail(status.error());
    }
    return p;
  }
  if (value.is_array()) {
    // Only a surplus is refused. A shorter array fills the leading fields: [10, 20] sets
    // sunAltitude and sunAzimuth, and sunSize stays 1.0.
    if (value.size() > kRenderParamsFieldCount) {
      return fail(invalid_length("", value.size(), "fewer elements in array").message);
    }
    std::size_t index = 0;
    Status status;
    visit_render_params(p, [&](std::string_view name, auto& field) {
      // The visitor cannot stop early, so the status test makes the remaining calls do nothing
      // after a failure. Without it the next good field would overwrite the error.
      if (status && index < value.size()) status = read_field(value[index], field, name);
      ++index;
    });
    if (!status) return fail(status.error());
    return p;
  }
  return fail(json_invalid_type("", value, "struct RenderParams"));
}

void serialize_camera_pan_field(json& object, const std::array<float, 3>& pan) {
  object["cameraPan"] = json::array({f32_json(pan[0]), f32_json(pan[1]), f32_json(pan[2])});
}

void serialize_lod_field(json& object, std::int32_t lod) {
  object["lod"] = static_cast<std::int64_t>(lod);
}

void serialize_output_bit_depth_field(json& object, std::uint8_t depth) {
  object["outputBitDepth"] = static_cast<std::uint64_t>(depth);
}

// Colours are repaired to valid UTF-8 first, because nlohmann's dump() throws on ill-formed
// strings by default.
void serialize_ramp_colors_field(json& object, const std::array<std::string, 5>& colors) {
  json list = json::array();
  for (const auto& c : colors) list.push_back(to_valid_utf8(c));
  object["rampColors"] = std::move(list);
}

// Four branches call helpers that hold their key as a literal. This works because lod,
// outputBitDepth, cameraPan and rampColors are each the only field of their type; a second
// std::int32_t field, for example, would be written over "lod".
json serialize_render_params(const RenderParams& params) {
  json object = json::object();
  visit_render_params(params, [&](std::string_view key, const auto& field) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, float>) {
      object[std::string(key)] = f32_json(field);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      object[std::string(key)] = static_cast<std::uint64_t>(field);
    } else if constexpr (std::is_same_v<T, bool>) {
      object[std::string(key)] = field;
    } else if constexpr (std::is_same_v<T, std::string>) {
      object[std::string(key)] = to_valid_utf8(field);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      serialize_lod_field(object, field);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      serialize_output_bit_depth_field(object, field);
    } else if constexpr (std::is_same_v<T, std::array<float, 3>>) {
      serialize_camera_pan_field(object, field);
    } else {
      // A field of a new type stops the build here instead of being written under the wrong key.
      static_assert(std::is_same_v<T, std::array<std::string, 5>>);
      serialize_ramp_colors_field(object, field);
    }
  });
  return object;
}

}  // namespace brelmanto
