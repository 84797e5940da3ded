/*
 * Checks the JSON text made from RendererStatus and the shared record behind it.
 * serialize_renderer_status is compared with exact strings, so key order counts as well as values;
 * it returns a Result because a path with invalid UTF-8 is refused. SharedStatus is changed
 * through update callbacks and read as copies, and the export progress functions publish into it,
 * using a caller-held last value to leave out repeated stores.
 */
#include "core/status.h"

#include <atomic>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json_util.h"

namespace brelmanto {
namespace {

// A default record: absent optionals are written as null, except initialHeightScale, whose key is
// left out altogether.
const char kInitial[] =
    R"({"ready":false,"paused":false,"samples":0,"targetSamples":0,"preview":false,"previewWidth":0,)"
    R"("previewHeight":0,"width":0,"height":0,"mapName":"","mapWidth":0,"mapHeight":0,"source":null,)"
    R"("exporting":false,"exportProgress":0,"exportWorkProgress":null,"glRenderer":"","glVersion":"",)"
    R"("error":null,"textureName":null,"textureWidth":0,"textureHeight":0})";

TEST(StatusTest, InitialStatusAndTheOptionalFirstKey) {
  EXPECT_EQ(*serialize_renderer_status(RendererStatus{}), kInitial);
  RendererStatus s;
  // Written in the short float form; widened to double it would show as 0.20000000298023224.
  s.initialHeightScale = 0.2f;
  const std::string text = *serialize_renderer_status(s);
  // rfind from position 0 tests for a prefix: it matches only at the very start.
  EXPECT_EQ(text.rfind(R"({"initialHeightScale":0.2,"ready":false,)", 0), 0u) << text;
  s.initialHeightScale = 3.0f;
  EXPECT_EQ(serialize_renderer_status(s)->rfind(R"({"initialHeightScale":3.0,)", 0), 0u);
}

TEST(StatusTest, FullStatusWithSourceAndGeoreference) {
  RendererStatus s;
  s.ready = true;
  s.samples = 12;
  s.targetSamples = 256;
  s.preview = true;
  s.previewWidth = 480;
  s.previewHeight = 270;
  s.width = 1920;
  s.height = 1080;
  s.mapName = "高程 \"a\".tif";
  s.mapWidth = 4096;
  s.mapHeight = 2048;
  GeoReference geo;
  geo.transform = {500000.0, 30.0, 0.0, 4000000.0, 0.0, -30.0};
  geo.keys = {1, 1, 0, 1, 3072, 0, 1, 32633};
  // The NaN must come out as null in its own place, keeping the entry after it in position.
  geo.doubles = {6378137.0, std::numeric_limits<double>::quiet_NaN(), 0.5};
  geo.ascii = "WGS 84 / UTM zone 33N|";
  geo.wkt = "PROJCS[\"WGS 84 / UTM zone 33N\"]";
  s.source = SourceInfo{"/data/高程 \"a\".tif", 10000, 5000, geo};
  s.exporting = true;
  s.exportProgress = 42;
  s.exportWorkProgress = 42.5;
  s.glRenderer = "llvmpipe";
  s.glVersion = "4.5 Mesa";
  s.error = "线\n程";
  s.textureName = "tex.png";
  s.textureWidth = 64;
  s.textureHeight = 32;
  EXPECT_EQ(*serialize_renderer_status(s),
            R"({"ready":true,"paused":false,"samples":12,"targetSamples":256,"preview":true,)"
            R"("previewWidth":480,"previewHeight":270,"width":1920,"height":1080,)"
            R"("mapName":"高程 \"a\".tif","mapWidth":4096,"mapHeight":2048,)"
            R"("source":{"path":"/data/高程 \"a\".tif","width":10000,"height":5000,)"
            R"("geo":{"transform":[500000.0,30.0,0.0,4000000.0,0.0,-30.0],"keys":[1,1,0,1,3072,0,1,32633],)"
            R"("doubles":[6378137.0,null,0.5],"ascii":"WGS 84 / UTM zone 33N|",)"
            R"("wkt":"PROJCS[\"WGS 84 / UTM zone 33N\"]"}},)"
            R"("exporting":true,"exportProgress":42,"exportWorkProgress":42.5,)"
            R"("glRenderer":"llvmpipe","glVersion":"4.5 Mesa",)"
            R"("error":"线\n程","textureName":"tex.png","textureWidth":64,"textureHeight":32})");

  // No WKT, a non-finite transform entry, no georeference at all.
  s.source->geo->wkt.reset();
  s.source->geo->transform[1] = std::numeric_limits<double>::infinity();
  std::string text = *serialize_renderer_status(s);
  EXPECT_NE(text.find(R"("transform":[500000.0,null,0.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("wkt":null}})"), std::string::npos) << text;
  // Comes after the WKT and transform checks, which need the georeference in place.
  s.source->geo.reset();
  s.exportWorkProgress = std::numeric_limits<double>::quiet_NaN();
  text = *serialize_renderer_status(s);
  EXPECT_NE(text.find(R"("height":5000,"geo":null},)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("exportWorkProgress":null,)"), std::string::npos) << text;
  EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST(StatusTest, InvalidUtf8PathFailsWithoutThrowingAndOtherTextsStayValid) {
  RendererStatus s;
  s.source = SourceInfo{std::filesystem::path("/data/\xff\xfe.tif"), 1, 1, std::nullopt};
  Result<std::string> r = serialize_renderer_status(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");

  // Texts other than the path are repaired rather than refused: a status poll always answers.
  RendererStatus t;
  // 0xC3 opens a two-byte sequence that never ends.
  t.glRenderer = "bad \xc3";
  t.textureName = "\xff.png";
  r = serialize_renderer_status(t);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(nlohmann::json::accept(*r)) << *r;
}

TEST(StatusTest, SnapshotCopiesTheWholeRecord) {
  SharedStatus shared;
  shared.update([](RendererStatus& s) {
    s.mapName = "内置地形";
    s.source = SourceInfo{"/a.tif", 3, 4, GeoReference{}};
  });
  RendererStatus copy = snapshot_status(shared);
  // Changes the shared record after the snapshot; if the copy shared the source, it would see
  // /b.tif.
  shared.update([](RendererStatus& s) { s.source->path = "/b.tif"; });
  EXPECT_EQ(copy.mapName, "内置地形");
  EXPECT_EQ(copy.source->path, "/a.tif");
}

TEST(StatusTest, PreparationProgressAndMarkPrepared) {
  SharedStatus shared;
  std::atomic<bool> cancel{false};
  // Last value published, passed along so that successive calls can skip a store that changes
  // nothing.
  std::uint32_t last = 0;
  int stores = 0;
  auto progress = [&] { return shared.copy().exportProgress; };
  auto report = [&](std::uint64_t done, std::uint64_t total) {
    // 77 lies outside the 0 to 5 range of preparation progress, so finding it afterwards means
    // nothing was written.
    shared.update([](RendererStatus& s) { s.exportProgress = 77; });  // marks whether a store happens
    const Status st = report_preparation_progress(done, total, shared, cancel, last);
    if (progress() != 77) ++stores;
    return st;
  };
  ASSERT_TRUE(report(0, 10).ok());  // 0 equals the last value: nothing stored
  EXPECT_EQ(stores, 0);
  // 3 * 5 / 10 is 1.5, cut to 1.
  ASSERT_TRUE(report(3, 10).ok());  // 1
  EXPECT_EQ(progress(), 1u);
  ASSERT_TRUE(report(7, 0).ok());   // a total of 0 counts as 1: capped at 5
  EXPECT_EQ(progress(), 5u);
  EXPECT_EQ(last, 5u);
  // The share is just under 5 and is cut to 4, where a plain 64-bit product with 5 would wrap. It
  // is stored although 5 came before: a lower value is published too.
  ASSERT_TRUE(report(UINT64_MAX - 1, UINT64_MAX).ok());  // no overflow: 4
  EXPECT_EQ(progress(), 4u);
  EXPECT_EQ(stores, 3);

  // Called after 5 was published it stores nothing; called twice it stores once.
  last = 5;
  shared.update([](RendererStatus& s) { s.exportProgress = 77; });
  mark_export_prepared(last, shared);
  EXPECT_EQ(progress(), 77u);
  last = 2;
  // Publishes 5 and moves last to 5 as well, which is what makes the repeat below do nothing.
  mark_export_prepared(last, shared);
  EXPECT_EQ(progress(), 5u);
  shared.update([](RendererStatus& s) { s.exportProgress = 77; });
  mark_export_prepared(last, shared);
  EXPECT_EQ(progress(), 77u);

  cancel = true;
  // With the flag set the call returns an error, which lets the caller stop its work.
  const Status cancelled = report_preparation_progress(1, 2, shared, cancel, last);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "已取消导出");
}

TEST(StatusTest, WktFieldIsPutOrReplaced) {
  nlohmann::json object = {{"wkt", "old"}, {"a", 1}};
  // An existing key is overwritten, and a missing WKT becomes an explicit null rather than a
  // removed key.
  serialize_wkt_field(object, std::nullopt);
  EXPECT_EQ(object.dump(), R"({"a":1,"wkt":null})");
  serialize_wkt_field(object, std::string("GEOGCS[]"));
  EXPECT_EQ(object.dump(), R"({"a":1,"wkt":"GEOGCS[]"})");
}

}  // namespace
}  // namespace brelmanto
