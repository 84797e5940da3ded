/*
 * Takes snapshots of the shared renderer status, writes a snapshot as JSON text, and publishes
 * export progress from 0 to 5 during preparation. The text is appended piece by piece to one
 * string, so the order of the calls is the order of the keys. Progress goes through
 * SharedStatus::update, and the caller's last_published remembers the last number so that an
 * unchanged one is not published again.
 */
#include "core/status.h"

#include "core/json_util.h"
#include "core/render_requests.h"

namespace brelmanto {

RendererStatus snapshot_status(const SharedStatus& status) { return status.copy(); }

RendererStatus snapshot_status(const RendererHandle& handle) {
  // The handle must already hold its status; the pointer is dereferenced on the next line.
  CHECK(handle.status);
  return handle.status->copy();
}

namespace {

// Appends `"key":` (with a leading comma unless first).
void key(std::string& out, std::string_view name) {
  // A length of 1 means that only the opening brace has been written, so no comma is due. This
  // suits only the outermost object, and nested ones write their own commas. The name is not
  // escaped, so it must be plain text.
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(name);
  out += "\":";
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// Empty lists come out as []. Numbers in transform and doubles that are not finite become null, so
// the text stays valid JSON.
void append_geo(std::string& out, const GeoReference& geo) {
  out += "{\"transform\":[";
  for (std::size_t i = 0; i < geo.transform.size(); ++i) {
    if (i) out.push_back(',');
    out += format_f64(geo.transform[i]);
  }
  out += "],\"keys\":[";
  for (std::size_t i = 0; i < geo.keys.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(geo.keys[i]);
  }
  out += "],\"doubles\":[";
  for (std::size_t i = 0; i < geo.doubles.size(); ++i) {
    if (i) out.push_back(',');
    out += format_f64(geo.doubles[i]);
  }
  out += "],\"ascii\":";
  append_json_string(out, geo.ascii);
  out += ",\"wkt\":";
  if (geo.wkt) {
    append_json_string(out, *geo.wkt);
  } else {
    out += "null";
  }
  out.push_back('}');
}

// Absent text gives null, while present but empty text gives "", so a reader can tell them apart.
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

Result<std::string> serialize_renderer_status(const RendererStatus& s) {
  std::string out = "{";
  // The only key that is left out when its value is absent; the other optional values are written
  // as null. The key helper copes with either start, so "ready" gets a comma only when this one
  // precedes it.
  if (s.initialHeightScale) {
    key(out, "initialHeightScale");
    out += format_f32(*s.initialHeightScale);
  }
  key(out, "ready");
  append_bool(out, s.ready);
  key(out, "paused");
  append_bool(out, s.paused);
  key(out, "samples");
  out += std::to_string(s.samples);
  key(out, "targetSamples");
  out += std::to_string(s.targetSamples);
  key(out, "preview");
  append_bool(out, s.preview);
  key(out, "previewWidth");
  out += std::to_string(s.previewWidth);
  key(out, "previewHeight");
  out += std::to_string(s.previewHeight);
  key(out, "width");
  out += std::to_string(s.width);
  key(out, "height");
  out += std::to_string(s.height);
  key(out, "mapName");
  append_json_string(out, s.mapName);
  key(out, "mapWidth");
  out += std::to_string(s.mapWidth);
  key(out, "mapHeight");
  out += std::to_string(s.mapHeight);
  key(out, "source");
  if (s.source) {
    auto path = path_text(s.source->path);
    // The only way this function fails. append_json_string would replace bad bytes by U+FFFD and
    // so name a different path, which is why the path is checked first; the partly built text is
    // discarded.
    if (!path) return fail(path.error());
    out += "{\"path\":";
    append_json_string(out, *path);
    out += ",\"width\":" + std::to_string(s.source->width);
    out += ",\"height\":" + std::to_string(s.source->height);
    out += ",\"geo\":";
    if (s.source->geo) {
      append_geo(out, *s.source->geo);
    } else {
      out += "null";
    }
    out.push_back('}');
  } else {
    out += "null";
  }
  key(out, "exporting");
  append_bool(out, s.exporting);
  key(out, "exportProgress");
  out += std::to_string(s.exportProgress);
  key(out, "exportWorkProgress");
  // Null stands both for an absent value and for one that is not finite.
  out += s.exportWorkProgress ? format_f64(*s.exportWorkProgress) : "null";
  key(out, "glRenderer");
  append_json_string(out, s.glRenderer);
  key(out, "glVersion");
  append_json_string(out, s.glVersion);
  key(out, "error");
  append_optional_text(out, s.error);
  key(out, "textureName");
  append_optional_text(out, s.textureName);
  key(out, "textureWidth");
  out += std::to_string(s.textureWidth);
  key(out, "textureHeight");
  out += std::to_string(s.textureHeight);
  out.push_back('}');
  return out;
}

// Publishes the end value of the preparation phase directly, unless the caller's record shows that
// it is already out.
void mark_export_prepared(std::uint32_t& last_published, SharedStatus& status) {
  if (last_published == 5) return;
  status.update([](RendererStatus& s) { s.exportProgress = 5; });
  last_published = 5;
}

Status report_preparation_progress(std::uint64_t done, std::uint64_t total, SharedStatus& status,
                                   const std::atomic<bool>& cancel, std::uint32_t& last_published) {
  // Cancellation is tested before anything else, so it wins even when done has reached total, and
  // no progress is published.
  if (cancel.load()) return fail("已取消导出");
  // With nothing to do, 0 of 0 now counts as 0 of 1 and gives progress 0; otherwise it would count
  // as finished and give 5.
  if (total == 0) total = 1;
  std::uint32_t progress = 5;
  // Below total the division rounds down and gives at most 4: 39 of 100 is 195 / 100 = 1. The
  // value 5 is kept for done at or beyond total, which also caps an overshoot.
  if (done < total) {
    // Exact even where done x 5 does not fit in 64 bits.
    __extension__ using Wide = unsigned __int128;
    progress = static_cast<std::uint32_t>(static_cast<Wide>(done) * 5 / total);
  }
  // With a total of 1000, every done from 200 to 399 gives 1, so that whole stretch costs a single
  // update of the shared status.
  if (progress != last_published) {
    status.update([&](RendererStatus& s) { s.exportProgress = progress; });
    last_published = progress;
  }
  return {};
}

// The key is written in both cases, as null when there is no text, matching the "wkt" entry of
// append_geo.
void serialize_wkt_field(nlohmann::json& object, const std::optional<std::string>& wkt) {
  if (wkt) {
    object["wkt"] = to_valid_utf8(*wkt);
  } else {
    object["wkt"] = nullptr;
  }
}

}  // namespace brelmanto
