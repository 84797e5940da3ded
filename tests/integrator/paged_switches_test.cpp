/*
 * Checks how BRELMANTO_ environment switches are read, parsed and combined into a session record.
 * The fixture empties the environment around each test, a test sets the words it needs without
 * their prefix, and the functions under test then read the live process environment. The central
 * test walks a table of switch sets and compares the status message of the first rule that fails.
 * Because the environment is shared by the whole process, these tests must not run at the same
 * time on several threads.
 */
#include "integrator/paged_switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace brelmanto {
namespace {

// Every switch the rules read; each test starts with all of them unset.
const char* const kAllSwitches[] = {
    "BICUBIC_LEAF_BOUNDS", "BICUBIC_ROW_CACHE", "ASYNC_FRESH_SPLIT", "ASYNC_SAMPLES", "ASYNC_FUSED_COMMIT",
    "SAMPLE_WAVEFRONT", "ASYNC_PHASE_PAIR", "ASYNC_MATTE_STATE_ELISION", "ASYNC_PACKED_QUEUE",
    "ASYNC_ACTIVE_QUEUE", "ASYNC_ELIDE_COMPLETED_STORE", "PHASE_QUEUE", "PHASE_COMPUTE", "BICUBIC_ROOT_REBUILD",
    "BICUBIC_ROOT_STACKLESS", "BICUBIC_ROOT_RIGHT_CACHE", "BICUBIC_STATIC_ROOT", "BICUBIC_ROOT_KEYS",
    "BICUBIC_STACK", "BICUBIC_PATCH_GATHER", "INTEGRATION_WORK", "WALK_PROFILE", "TIGHT_BOUNDS", "GEO_MERGED",
    "QUERY_ONLY", "PRIMARY_SUN_CERT", "DIRECTIONAL_SKIP", "ANCESTOR_SEED", "VISIBILITY_PROBE", "WAVEFRONT_PAIR",
    "WAVEFRONT_FUSED", "INTEGRATOR", "TEST_WORD"};

// Clears before a test so that values inherited from the shell cannot change a result, and after
// it so that nothing leaks into other tests of the same process.
class PagedSwitchesTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    // A switch that is missing from the list would survive from one table row to the next, so a
    // name newly used in a test has to be added there as well.
    for (const char* word : kAllSwitches) ::unsetenv((std::string("BRELMANTO_") + word).c_str());
  }
  // Adds to what is already set: an existing value is overwritten, but switches not named in the
  // map keep theirs. Callers that need a fresh state call clear() first.
  static void set(const std::map<std::string, std::string>& values) {
    for (const auto& [word, value] : values) ::setenv(("BRELMANTO_" + word).c_str(), value.c_str(), 1);
  }
};

TEST_F(PagedSwitchesTest, ValuesAreReadByTheirExactBytesEveryTime) {
  EXPECT_FALSE(read_on_switch("TEST_WORD"));
  EXPECT_EQ(read_word_switch("TEST_WORD"), std::nullopt);
  // Only the two lower-case letters count as on. Other case, surrounding spaces, 1 and true are
  // all read as off, without an error.
  for (const char* off : {"", "ON", "on ", " on", "On", "1", "true"}) {
    set({{"TEST_WORD", off}});
    EXPECT_FALSE(read_on_switch("TEST_WORD")) << '"' << off << '"';
  }
  set({{"TEST_WORD", "on"}});
  EXPECT_TRUE(read_on_switch("TEST_WORD"));
  // Nothing is cached: the next read sees the change.
  set({{"TEST_WORD", "off"}});
  EXPECT_FALSE(read_on_switch("TEST_WORD"));
  EXPECT_EQ(read_word_switch("TEST_WORD"), "off");
  // Bytes that are not UTF-8 count as unset.
  set({{"TEST_WORD", "o\xffn"}});
  // The byte 0xff cannot occur in UTF-8. The hex escape ends before the n because n is not a hex
  // digit, so the value is three bytes long.
  EXPECT_EQ(read_word_switch("TEST_WORD"), std::nullopt);

  set({{"TIGHT_BOUNDS", "on"}});
  // One listed switch being on is enough. TIGHT_BOUNDS stays set for the next two calls, which are
  // false because the first does not name it and the second names nothing.
  EXPECT_TRUE(any_switch_on({"GEO_MERGED", "TIGHT_BOUNDS"}));
  EXPECT_FALSE(any_switch_on({"GEO_MERGED", "ANCESTOR_SEED"}));
  EXPECT_FALSE(any_switch_on({}));
}

TEST_F(PagedSwitchesTest, NumericValuesAcceptOnlyAnOptionalPlusAndDigits) {
  // Leading zeros are accepted and still decimal, so 007 is 7. The largest 64-bit value parses and
  // the next one gives no value instead of wrapping. Signs other than a single plus, spaces and a
  // hex prefix are refused, even where a prefix of the text would be a number.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> u64_cases = {
      {"0", 0},        {"+6", 6},       {"12", 12},      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // overflow
      {"", std::nullopt},  {"+", std::nullopt}, {"-1", std::nullopt}, {"abc", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"++5", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& [text, expected] : u64_cases) EXPECT_EQ(parse_env_u64(text), expected) << '"' << text << '"';
  EXPECT_EQ(parse_env_u32("4294967295"), 4294967295u);
  // This is 2^32, which fits the 64-bit parser but not this one. It must be refused, since cutting
  // it to 32 bits would give 0.
  EXPECT_EQ(parse_env_u32("4294967296"), std::nullopt);
  EXPECT_EQ(parse_env_u32("+8"), 8u);
}

// One row of the rule table: the switches to set, the three arguments of the check, and the
// expected outcome.
struct RuleCase {
  // Printed on failure. A leading number groups the rows that belong to one rule, in the order the
  // rules are applied.
  const char* name;
  // Keys without the BRELMANTO_ prefix, which set() adds.
  std::map<std::string, std::string> switches;
  bool geo;
  const char* surface;
  std::uint32_t padded;
  const char* message;  // empty: accepted
};

// The smallest set in the table that the fresh split rule accepts, given Geo. Rows add one switch
// to it, or drop Geo, to make a single condition fail.
const std::map<std::string, std::string> kFresh = {{"ASYNC_FRESH_SPLIT", "on"}, {"ASYNC_SAMPLES", "on"},
                                                   {"ASYNC_FUSED_COMMIT", "on"}};
// Takes the base by value, so the shared map stays as it is. On a duplicate key the value from
// `more` wins.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// Rules are applied in a fixed order and the first failure decides the message, so moving a rule
// can change the outcome of rows that break two of them.
TEST_F(PagedSwitchesTest, CombinationRules) {
  // Messages are compared as whole strings, so a change of wording, spacing or punctuation in the
  // rules has to be repeated here.
  const char* kFreshMsg = "FreshSplit需要Geo AsyncSamples/FusedCommit，且不能与阶段对、队列、Wavefront或写回消除组合";
  const char* kMatteMsg = "接影状态省略仅支持Geo融合独立采样，不能组合阶段、队列、Fresh或完成写回省略";
  // The two queue forms want opposite settings: with Geo and async samples on, the point form
  // passes with fused commit on, and the packed form passes only with it off.
  const char* kAaqMsg = "AsyncActiveQueue仅支持Geo image async，POINTS须fused、Packed须nonfused，且与PhasePair/4lane互斥";
  const char* kPairMsg = "AsyncPhasePair需要Geo Bilinear、AsyncSamples=on、FusedCommit=on且不能启用SampleWavefront";
  const char* kRebuildMsg = "BicubicRootRebuild需要Bicubic StaticRoot=on、RootStack=original、RootKeys=off";
  const char* kGatherMsg = "BicubicPatchGather需要Geo Bicubic、LeafBounds/StaticRoot=on且RowCache=off";
  const char* kDcsfMsg = "DCSF requires Geo Bilinear image, padded32..32768, no tight/merged/leaf/async/phase/wavefront";
  const char* kQueryMsg =
      "QueryOnly requires test Geo Bilinear/Bicubic, ActiveQueue=off, other traversal/phase/async candidates disabled";
  const char* kSeedMsg = "祖先播种仅支持Geo Bilinear或测试Bicubic显式precomputed，且与tight/merged互斥";
  const char* kMergedMsg = "Geo合并候选仅支持Geo Bilinear，且与tight/leaf互斥";
  // A complete patch gather set. It also meets the leaf bounds rule on a bicubic surface, so
  // adding the row cache leaves only the gather rule to fail.
  const std::map<std::string, std::string> leaf_gather = {{"BICUBIC_PATCH_GATHER", "on"},
                                                          {"BICUBIC_LEAF_BOUNDS", "on"},
                                                          {"BICUBIC_STATIC_ROOT", "on"}};
  // Several rows pin down exact text matching. A stack value of Left is accepted where left is
  // refused, because only the lower-case word selects that stack. A wavefront value of 04 does not
  // count as 4, so the pair switch fails with it. TIGHT_BOUNDS=ON is off and therefore passes on
  // bicubic, where on is refused. The size limit of the skip field is inclusive: 32768 passes and
  // 65536 does not. In the last two rows rule 3 is reported before rule 10, and rule 10 before
  // rule 17.
  const RuleCase cases[] = {
      {"nothing set", {}, false, "cube", 64, ""},
      {"1 fresh split complete", kFresh, true, "bilinear", 64, ""},
      {"1 fresh split needs geo", kFresh, false, "bilinear", 64, kFreshMsg},
      {"1 fresh split refuses phase compute", with(kFresh, {{"PHASE_COMPUTE", "on"}}), true, "bilinear", 64, kFreshMsg},
      {"1 fresh split refuses elided store", with(kFresh, {{"ASYNC_ELIDE_COMPLETED_STORE", "on"}}), true, "bilinear",
       64, kFreshMsg},
      {"1 fresh split refuses wave4", with(kFresh, {{"SAMPLE_WAVEFRONT", "4"}}), true, "bilinear", 64, kFreshMsg},
      {"2 matte elision without fused commit",
       {{"ASYNC_MATTE_STATE_ELISION", "on"}, {"ASYNC_SAMPLES", "on"}}, true, "bilinear", 64, kMatteMsg},
      {"2 matte elision refuses fresh split", with(kFresh, {{"ASYNC_MATTE_STATE_ELISION", "on"}}), true, "bilinear", 64,
       kMatteMsg},
      {"3 packed queue alone", {{"ASYNC_PACKED_QUEUE", "on"}}, true, "bilinear", 64, "PackedQueue需要AsyncActiveQueue"},
      {"3 point queue with fused commit",
       {{"ASYNC_ACTIVE_QUEUE", "on"}, {"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}}, true, "bilinear", 64, ""},
      {"3 packed queue must not be fused",
       {{"ASYNC_ACTIVE_QUEUE", "on"}, {"ASYNC_PACKED_QUEUE", "on"}, {"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}},
       true, "bilinear", 64, kAaqMsg},
      {"3 packed queue unfused",
       {{"ASYNC_ACTIVE_QUEUE", "on"}, {"ASYNC_PACKED_QUEUE", "on"}, {"ASYNC_SAMPLES", "on"}}, true, "bilinear", 64, ""},
      {"4 phase pair needs bilinear",
       {{"ASYNC_PHASE_PAIR", "on"}, {"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}}, true, "bicubic", 64,
       kPairMsg},
      {"5 stackless without rebuild", {{"BICUBIC_ROOT_STACKLESS", "on"}}, false, "bicubic", 64,
       "RootStackless需要RootRebuild=on"},
      {"5 right cache without rebuild", {{"BICUBIC_ROOT_RIGHT_CACHE", "on"}}, false, "bicubic", 64,
       "RootRightCache需要RootRebuild=on"},
      {"5 rebuild with left stack",
       {{"BICUBIC_ROOT_REBUILD", "on"}, {"BICUBIC_STATIC_ROOT", "on"}, {"BICUBIC_STACK", "left"}}, false, "bicubic",
       64, kRebuildMsg},
      {"5 rebuild complete",
       {{"BICUBIC_ROOT_REBUILD", "on"}, {"BICUBIC_STATIC_ROOT", "on"}, {"BICUBIC_STACK", "Left"}}, false, "bicubic",
       64, ""},
      {"6 patch gather complete", leaf_gather, true, "bicubic", 64, ""},
      {"6 patch gather refuses row cache", with(leaf_gather, {{"BICUBIC_ROW_CACHE", "on"}}), true, "bicubic", 64,
       kGatherMsg},
      {"7 row cache needs leaf bounds", {{"BICUBIC_ROW_CACHE", "on"}}, true, "bicubic", 64,
       "Bicubic行缓存仅支持Geo Bicubic且须开启LeafBounds"},
      {"8 integration work without async", {{"INTEGRATION_WORK", "on"}, {"WALK_PROFILE", "on"}}, true, "bilinear", 64,
       "IntegrationWork需要WalkProfile=on与AsyncSamples=on"},
      {"9 leaf bounds on bilinear", {{"BICUBIC_LEAF_BOUNDS", "on"}}, true, "bilinear", 64, "叶界候选仅支持 Bicubic"},
      {"10 query only", {{"QUERY_ONLY", "on"}}, true, "bilinear", 64, kQueryMsg},
      {"11 primary sun certificate", {{"PRIMARY_SUN_CERT", "on"}}, true, "bilinear", 64,
       "PrimarySunCert requires explicit test Geo Bilinear with other traversal/phase/async candidates disabled"},
      {"12 skip field complete", {{"DIRECTIONAL_SKIP", "on"}}, true, "bilinear", 32768, ""},
      {"12 skip field on 65536", {{"DIRECTIONAL_SKIP", "on"}}, true, "bilinear", 65536, kDcsfMsg},
      {"12 skip field with tight bounds", {{"DIRECTIONAL_SKIP", "on"}, {"TIGHT_BOUNDS", "on"}}, true, "bilinear", 64,
       kDcsfMsg},
      {"13 seed with merged", {{"ANCESTOR_SEED", "on"}, {"GEO_MERGED", "on"}}, true, "bilinear", 64, kSeedMsg},
      {"13 seed on perspective", {{"ANCESTOR_SEED", "on"}}, false, "bilinear", 64, kSeedMsg},
      {"14 merged on perspective", {{"GEO_MERGED", "on"}}, false, "bilinear", 64, kMergedMsg},
      {"14 tight on perspective bilinear", {{"TIGHT_BOUNDS", "on"}}, false, "bilinear", 64, ""},
      {"14 tight upper case is off", {{"TIGHT_BOUNDS", "ON"}}, false, "bicubic", 64, ""},
      {"14 tight on bicubic", {{"TIGHT_BOUNDS", "on"}}, true, "bicubic", 64, "紧界候选仅支持 Bilinear"},
      {"15 pair with 04", {{"SAMPLE_WAVEFRONT", "04"}, {"WAVEFRONT_PAIR", "on"}}, true, "bilinear", 64,
       "两阶段候选需要4路样本候选"},
      {"15 pair with 4", {{"SAMPLE_WAVEFRONT", "4"}, {"WAVEFRONT_PAIR", "on"}}, true, "bilinear", 64, ""},
      {"16 fused with pair",
       {{"SAMPLE_WAVEFRONT", "4"}, {"WAVEFRONT_PAIR", "on"}, {"WAVEFRONT_FUSED", "on"}}, true, "bilinear", 64,
       "全融合候选需要4路样本且与两阶段候选互斥"},
      {"17 probe on bicubic", {{"VISIBILITY_PROBE", "on"}}, true, "bicubic", 64, "可见性分类探针仅支持Bilinear"},
      // Two failing rules: only the first is reported.
      {"first of two", {{"QUERY_ONLY", "on"}, {"ASYNC_PACKED_QUEUE", "on"}}, true, "bilinear", 64,
       "PackedQueue需要AsyncActiveQueue"},
      {"query only beats a later rule", {{"QUERY_ONLY", "on"}, {"VISIBILITY_PROBE", "on"}}, true, "bicubic", 64,
       kQueryMsg},
  };
  for (const RuleCase& c : cases) {
    // Needed in every round because set() only adds; otherwise a row would also carry the switches
    // of the rows before it.
    clear();
    set(c.switches);
    const Status s = check_paged_switches(c.geo, c.surface, c.padded);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << (s ? "" : s.error());
    } else {
      // A row that is accepted by mistake has no error to read, so the assertion ends the whole
      // test here and later rows are not run.
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), c.message) << c.name;
    }
  }
}

// Uses switches that are compatible with each other on Geo bilinear: the point queue with fused
// commit, the ancestor seed and the visibility probe. Fields whose switches were left unset must
// come back false.
TEST_F(PagedSwitchesTest, RecordCarriesWhatTheSessionIsShapedBy) {
  set({{"ASYNC_ACTIVE_QUEUE", "on"}, {"ASYNC_SAMPLES", "on"}, {"ASYNC_FUSED_COMMIT", "on"}, {"ANCESTOR_SEED", "on"},
       {"VISIBILITY_PROBE", "on"}, {"INTEGRATOR", "replay"}});
  auto s = read_paged_switches(true, "bilinear", 64);
  // The result holds either a record or an error, so it is asserted before the record is read.
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(s->geo_export);
  EXPECT_TRUE(s->async_active_queue_on);
  EXPECT_FALSE(s->async_packed_queue_on);
  EXPECT_TRUE(s->ancestor_seed_on);
  EXPECT_TRUE(s->visibility_probe_on);
  EXPECT_FALSE(s->directional_skip_on);
  EXPECT_FALSE(s->tight_bounds_on);
  EXPECT_FALSE(s->sample_wavefront4);
  // The integrator switch is read later by session opening.
  EXPECT_TRUE(s->raystate_integrator);
  EXPECT_TRUE(replay_integrator_requested());
  set({{"INTEGRATOR", "Replay"}});
  // The second call sees the changed environment, and the capital letter no longer matches. As
  // with the on switches, the comparison is by exact bytes.
  EXPECT_FALSE(replay_integrator_requested());
}

}  // namespace
}  // namespace brelmanto
