/*
 * Fills plain rectangle structs from parsed JSON and turns the first problem found into an error
 * text. Both deserialize functions accept an array or an object and share the side readers in
 * rect_json, and the viewport reader calls the overlay reader for each element of its list. A
 * rectangle reaches the caller only when all its required parts were read.
 */
#pragma once
// The page's viewport rectangle and the rectangles of the panels floating over it, in device pixels,
// with their JSON readers (object form by key, or array form in field order).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_util.h"
#include "platform/result.h"

namespace brelmanto {

struct OverlayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const OverlayRect&) const = default;
};

struct ViewportRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool visible = false;
  // The one part the input may leave out; it then stays empty.
  std::vector<OverlayRect> overlays;

  bool operator==(const ViewportRect&) const = default;
};

namespace rect_json {

// Integers only (a number written with a fraction is of the wrong type), within T's range.
template <typename T>
Status read_int(const nlohmann::json& v, T& out, std::string_view where) {
  // Names the expected type in the messages. It tells signed from unsigned only, which fits the
  // two types read here, std::int32_t and std::uint32_t.
  const std::string_view expected = std::numeric_limits<T>::is_signed ? "i32" : "u32";
  // Must come before the signed branch, because is_number_integer is true for unsigned numbers as
  // well: 18446744073709551615 read as a signed 64-bit value would become -1 and pass the i32
  // range.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(json_invalid_value(where, v, expected));
    out = static_cast<T>(u);
    return {};
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // For u32 the minimum is 0, so -1 is refused here as an invalid value rather than as a wrong
    // type.
    if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return fail(json_invalid_value(where, v, expected));
    }
    out = static_cast<T>(i);
    return {};
  }
  return fail(json_invalid_type(where, v, expected));
}

inline Status read_bool(const nlohmann::json& v, bool& out, std::string_view where) {
  if (!v.is_boolean()) return fail(json_invalid_type(where, v, "a boolean"));
  out = v.get<bool>();
  return {};
}

}  // namespace rect_json

namespace rect_json {
// The four sides that both rectangles share, read by array position.
template <typename Rect>
Status read_side_elements(const nlohmann::json& v, Rect& r) {
  // A short array is no error at this level; the caller judges the length. Once a read fails, the
  // s in each later condition stops the rest, so the first bad element gives the message.
  const std::size_t n = v.size();
  Status s;
  if (n > 0 && s) s = read_int(v[0], r.x, "x");
  if (n > 1 && s) s = read_int(v[1], r.y, "y");
  if (n > 2 && s) s = read_int(v[2], r.width, "width");
  if (n > 3 && s) s = read_int(v[3], r.height, "height");
  return s;
}

// Reads `member` into the side that `key` names and marks it in `seen`; false when `key` names no side.
template <typename Rect>
bool read_side_member(const std::string& key, const nlohmann::json& member, Rect& r, bool* seen, Status& s) {
  // `seen` needs room for at least four flags. A side is marked even when its value is bad, so the
  // caller has to look at `s` before relying on the flags.
  if (key == "x") {
    s = read_int(member, r.x, "x");
    seen[0] = true;
  } else if (key == "y") {
    s = read_int(member, r.y, "y");
    seen[1] = true;
  } else if (key == "width") {
    s = read_int(member, r.width, "width");
    seen[2] = true;
  } else if (key == "height") {
    s = read_int(member, r.height, "height");
    seen[3] = true;
  } else {
    return false;
  }
  return true;
}
}  // namespace rect_json

inline Result<OverlayRect> deserialize_overlay_rect(const nlohmann::json& value) {
  OverlayRect r;
  if (value.is_array()) {
    const std::size_t n = value.size();
    Status s = rect_json::read_side_elements(value, r);
    if (!s) return fail(s.error());
    // Lengths are judged after the elements: [1, "a"] reports the wrong type of y, while [1, 2]
    // reports the length 2.
    if (n < 4) return fail(json_invalid_length("", n, "struct OverlayRect with 4 elements"));
    if (n > 4) return fail(json_invalid_length("", n, "fewer elements in array"));
    return r;
  }
  if (value.is_object()) {
    bool seen[4] = {};
    for (const auto& [key, member] : value.items()) {
      Status s;
      // The returned bool is dropped on purpose: a key that names no side leaves `s` good and is
      // ignored.
      rect_json::read_side_member(key, member, r, seen, s);
      if (!s) return fail(s.error());
    }
    static constexpr const char* kNames[4] = {"x", "y", "width", "height"};
    for (int i = 0; i < 4; ++i) {
      // Reports the first absent name in field order, whatever the order in the JSON; an empty
      // object reports x.
      if (!seen[i]) return fail(json_missing_field(kNames[i]));
    }
    return r;
  }
  return fail(json_invalid_type("", value, "struct OverlayRect"));
}

namespace rect_json {
inline Status read_overlays(const nlohmann::json& v, std::vector<OverlayRect>& out) {
  if (!v.is_array()) return fail(json_invalid_type("overlays", v, "a sequence"));
  // Collected in a local list and moved at the end, so `out` keeps its old content when an element
  // fails. An empty array gives an empty list.
  std::vector<OverlayRect> list;
  list.reserve(v.size());
  for (const auto& element : v) {
    auto r = deserialize_overlay_rect(element);
    if (!r) return fail("overlays: " + r.error());
    list.push_back(*r);
  }
  out = std::move(list);
  return {};
}
}  // namespace rect_json

inline Result<ViewportRect> deserialize_viewport_rect(const nlohmann::json& value) {
  using rect_json::read_bool;
  using rect_json::read_overlays;
  ViewportRect r;
  if (value.is_array()) {
    const std::size_t n = value.size();
    Status s = rect_json::read_side_elements(value, r);
    if (n > 4 && s) s = read_bool(value[4], r.visible, "visible");
    if (n > 5 && s) s = read_overlays(value[5], r.overlays);
    if (!s) return fail(s.error());
    // Five elements are enough: [0, 0, 800, 600, true] is a visible rectangle without overlays.
    // Only a sixth may follow.
    if (n < 5) return fail(json_invalid_length("", n, "struct ViewportRect with 6 elements"));
    if (n > 6) return fail(json_invalid_length("", n, "fewer elements in array"));
    return r;
  }
  if (value.is_object()) {
    // Flags 0 to 3 are set by read_side_member and flag 4 below. Overlays get no flag because they
    // may be absent.
    bool seen[5] = {};
    for (const auto& [key, member] : value.items()) {
      Status s;
      // Only keys that name no side get to the inner tests; one that matches nothing there either
      // leaves `s` good and is skipped.
      if (!rect_json::read_side_member(key, member, r, seen, s)) {
        if (key == "visible") {
          s = read_bool(member, r.visible, "visible");
          seen[4] = true;
        } else if (key == "overlays") {
          s = read_overlays(member, r.overlays);
        }
      }
      if (!s) return fail(s.error());
    }
    static constexpr const char* kNames[5] = {"x", "y", "width", "height", "visible"};
    for (int i = 0; i < 5; ++i) {
      if (!seen[i]) return fail(json_missing_field(kNames[i]));
    }
    return r;
  }
  return fail(json_invalid_type("", value, "struct ViewportRect"));
}

}  // namespace brelmanto
