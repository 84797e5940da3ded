/*
 * Reads the environment switches of a paged export and refuses combinations that cannot work
 * together. The rules run in a fixed order and the first broken one supplies the message, so
 * moving a rule changes which message a user sees. Values are stored in the result as they are
 * read, often before their rule is checked, but an error returns without them. Some switches are
 * only checked and leave no field behind.
 */
#include "integrator/paged_switches.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "paging/compact_feedback.h"

namespace brelmanto {

bool sample_wavefront4() { return read_word_switch("SAMPLE_WAVEFRONT") == "4"; }

bool replay_integrator_requested() { return read_word_switch("INTEGRATOR") == "replay"; }

bool async_active_queue_allowed(bool geo, bool async_samples, bool fused, bool phase_pair, bool wavefront4,
                                bool packed) {
  // The last term demands exactly one of fused and packed: fused on with packed off passes, as
  // does the reverse, while both on or both off is refused.
  return geo && async_samples && !phase_pair && !wavefront4 && fused != packed;
}

std::optional<std::string> check_async_active_queue(bool geo, bool async_samples, bool fused, bool phase_pair,
                                                    bool wavefront4, bool packed) {
  if (async_active_queue_allowed(geo, async_samples, fused, phase_pair, wavefront4, packed)) return std::nullopt;
  return "AsyncActiveQueue仅支持Geo image async，POINTS须fused、Packed须nonfused，且与PhasePair/4lane互斥";
}

Result<PagedSwitches> read_paged_switches(bool geo, std::string_view surface, std::uint32_t padded_size) {
  PagedSwitches s;
  s.geo_export = geo;
  // Any other surface name leaves both flags false, so every rule that needs one of them refuses
  // it.
  const bool bilinear = surface == "bilinear";
  const bool bicubic = surface == "bicubic";

  // These two are recorded here but judged further down, under the row cache and leaf bounds
  // rules.
  s.bicubic_leaf_bounds_on = read_on_switch("BICUBIC_LEAF_BOUNDS");
  s.bicubic_row_cache_on = read_on_switch("BICUBIC_ROW_CACHE");

  // 1. FreshSplit
  s.async_fresh_split_on = read_on_switch("ASYNC_FRESH_SPLIT");
  if (s.async_fresh_split_on &&
      !(geo && read_on_switch("ASYNC_SAMPLES") && read_on_switch("ASYNC_FUSED_COMMIT") &&
        !any_switch_on({"ASYNC_PHASE_PAIR", "ASYNC_ACTIVE_QUEUE", "ASYNC_PACKED_QUEUE", "PHASE_QUEUE",
                        "PHASE_COMPUTE", "ASYNC_ELIDE_COMPLETED_STORE"}) &&
        !sample_wavefront4())) {
    return fail("FreshSplit需要Geo AsyncSamples/FusedCommit，且不能与阶段对、队列、Wavefront或写回消除组合");
  }

  // 2. Matte state elision
  s.async_phase_pair_on = read_on_switch("ASYNC_PHASE_PAIR");
  // The elision switch has no field in the result; it is only checked here.
  if (read_on_switch("ASYNC_MATTE_STATE_ELISION") &&
      !(geo && read_on_switch("ASYNC_SAMPLES") && read_on_switch("ASYNC_FUSED_COMMIT") &&
        !any_switch_on({"ASYNC_PHASE_PAIR", "ASYNC_FRESH_SPLIT", "ASYNC_ACTIVE_QUEUE",
                        "ASYNC_ELIDE_COMPLETED_STORE", "PHASE_QUEUE", "PHASE_COMPUTE"}) &&
        !sample_wavefront4())) {
    return fail("接影状态省略仅支持Geo融合独立采样，不能组合阶段、队列、Fresh或完成写回省略");
  }

  // 3. Async active queue
  s.async_packed_queue_on = read_on_switch("ASYNC_PACKED_QUEUE");
  s.async_active_queue_on = read_on_switch("ASYNC_ACTIVE_QUEUE");
  // Tested first, because the block below runs only with the active queue on and would let a lone
  // packed switch through.
  if (s.async_packed_queue_on && !s.async_active_queue_on) return fail("PackedQueue需要AsyncActiveQueue");
  if (s.async_active_queue_on) {
    const bool async_samples = read_on_switch("ASYNC_SAMPLES");
    const bool fused = read_on_switch("ASYNC_FUSED_COMMIT");
    const bool phase_pair = read_on_switch("ASYNC_PHASE_PAIR");
    const bool wave4 = sample_wavefront4();
    const bool packed = read_on_switch("ASYNC_PACKED_QUEUE");
    // The packed value decides what fused must be: packed on needs fused commit off, and packed
    // off needs it on.
    if (auto refused = check_async_active_queue(geo, async_samples, fused, phase_pair, wave4, packed)) {
      return fail(*refused);
    }
  }

  // 4. Phase pair
  if (s.async_phase_pair_on && !(geo && bilinear && read_on_switch("ASYNC_SAMPLES") &&
                                 read_on_switch("ASYNC_FUSED_COMMIT") && !sample_wavefront4())) {
    // An active queue together with the phase pair never gets this far, since the rule above has
    // already refused it.
    return fail("AsyncPhasePair需要Geo Bilinear、AsyncSamples=on、FusedCommit=on且不能启用SampleWavefront");
  }

  // 5. Bicubic root rebuild
  const bool root_rebuild = read_on_switch("BICUBIC_ROOT_REBUILD");
  const bool root_stackless = read_on_switch("BICUBIC_ROOT_STACKLESS");
  const bool root_right_cache = read_on_switch("BICUBIC_ROOT_RIGHT_CACHE");
  // Both root options only refine the rebuild, so they are refused without it before the rebuild's
  // own needs are checked.
  if (root_stackless && !root_rebuild) return fail("RootStackless需要RootRebuild=on");
  if (root_right_cache && !root_rebuild) return fail("RootRightCache需要RootRebuild=on");
  // Every stack word except "left" passes, an unset switch included if it reads as another word.
  if (root_rebuild && !(bicubic && read_on_switch("BICUBIC_STATIC_ROOT") &&
                        read_word_switch("BICUBIC_STACK") != "left" && !read_on_switch("BICUBIC_ROOT_KEYS"))) {
    return fail("BicubicRootRebuild需要Bicubic StaticRoot=on、RootStack=original、RootKeys=off");
  }

  // 6, 7. Patch gather and row cache
  s.bicubic_patch_gather_on = read_on_switch("BICUBIC_PATCH_GATHER");
  // Patch gather and the row cache both build on leaf bounds but exclude each other.
  if (s.bicubic_patch_gather_on &&
      !(geo && bicubic && read_on_switch("BICUBIC_LEAF_BOUNDS") && !read_on_switch("BICUBIC_ROW_CACHE") &&
        read_on_switch("BICUBIC_STATIC_ROOT"))) {
    return fail("BicubicPatchGather需要Geo Bicubic、LeafBounds/StaticRoot=on且RowCache=off");
  }
  // Comes before the leaf bounds rule, so a bilinear surface with both switches on gets the row
  // cache message.
  if (read_on_switch("BICUBIC_ROW_CACHE") && !(geo && bicubic && read_on_switch("BICUBIC_LEAF_BOUNDS"))) {
    return fail("Bicubic行缓存仅支持Geo Bicubic且须开启LeafBounds");
  }

  // 8, 9. Integration work and leaf bounds
  if (read_on_switch("INTEGRATION_WORK") && !(read_on_switch("WALK_PROFILE") && read_on_switch("ASYNC_SAMPLES"))) {
    return fail("IntegrationWork需要WalkProfile=on与AsyncSamples=on");
  }
  if (read_on_switch("BICUBIC_LEAF_BOUNDS") && !bicubic) return fail("叶界候选仅支持 Bicubic");

  // 10, 11. Refused test candidates
  s.tight_bounds_on = read_on_switch("TIGHT_BOUNDS");
  s.geo_merged_on = read_on_switch("GEO_MERGED");
  // No other setting lifts this refusal or the next one; turning the switch on is enough to fail.
  if (read_on_switch("QUERY_ONLY")) {
    return fail(
        "QueryOnly requires test Geo Bilinear/Bicubic, ActiveQueue=off, other traversal/phase/async candidates "
        "disabled");
  }
  if (read_on_switch("PRIMARY_SUN_CERT")) {
    return fail("PrimarySunCert requires explicit test Geo Bilinear with other traversal/phase/async candidates disabled");
  }

  // 12. Directional skip field
  s.directional_skip_on = read_on_switch("DIRECTIONAL_SKIP");
  // This is the one rule that uses padded_size: a size for which pyramid_word_count gives no value
  // is refused. The size is looked at only after geo, surface and the first group of switches have
  // passed.
  if (s.directional_skip_on &&
      !(geo && bilinear && !any_switch_on({"TIGHT_BOUNDS", "GEO_MERGED", "BICUBIC_LEAF_BOUNDS"}) &&
        pyramid_word_count(padded_size).has_value() &&
        !any_switch_on({"ASYNC_SAMPLES", "PHASE_QUEUE", "PHASE_COMPUTE"}) && !sample_wavefront4())) {
    return fail("DCSF requires Geo Bilinear image, padded32..32768, no tight/merged/leaf/async/phase/wavefront");
  }

  // 13, 14. Ancestor seed, geo-merged, tight bounds
  s.ancestor_seed_on = read_on_switch("ANCESTOR_SEED");
  // The three switches form one chain. Ancestor seeding demands that the other two are off, so
  // they need no check of their own in that branch. With merged and tight both on, the merged
  // message appears, whatever the surface; tight bounds are judged alone only when the other two
  // are off.
  if (s.ancestor_seed_on) {
    if (!(geo && bilinear && !read_on_switch("TIGHT_BOUNDS") && !read_on_switch("GEO_MERGED"))) {
      return fail("祖先播种仅支持Geo Bilinear或测试Bicubic显式precomputed，且与tight/merged互斥");
    }
  } else if (read_on_switch("GEO_MERGED")) {
    if (!(geo && bilinear && !read_on_switch("TIGHT_BOUNDS") && !read_on_switch("BICUBIC_LEAF_BOUNDS"))) {
      return fail("Geo合并候选仅支持Geo Bilinear，且与tight/leaf互斥");
    }
  } else if (read_on_switch("TIGHT_BOUNDS") && !bilinear) {
    return fail("紧界候选仅支持 Bilinear");
  }

  // 15, 16. Wavefront candidates
  s.visibility_probe_on = read_on_switch("VISIBILITY_PROBE");
  s.sample_wavefront4 = sample_wavefront4();
  if (read_on_switch("WAVEFRONT_PAIR") && !sample_wavefront4()) return fail("两阶段候选需要4路样本候选");
  // Four lanes can thus run plain, with the pair, or fused, but not with both.
  if (read_on_switch("WAVEFRONT_FUSED") && !(sample_wavefront4() && !read_on_switch("WAVEFRONT_PAIR"))) {
    return fail("全融合候选需要4路样本且与两阶段候选互斥");
  }

  // 17. Visibility probe
  if (read_on_switch("VISIBILITY_PROBE") && !bilinear) return fail("可见性分类探针仅支持Bilinear");
  return s;
}

// The switch values are thrown away and only the verdict is kept. A later read_paged_switches
// reads the environment afresh, so a pass here holds only while the environment stays unchanged.
Status check_paged_switches(bool geo, std::string_view surface, std::uint32_t padded_size) {
  auto switches = read_paged_switches(geo, surface, padded_size);
  if (!switches) return fail(switches.error());
  return {};
}

}  // namespace brelmanto
