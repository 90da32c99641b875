#include "params/param_storage.h"

#include "common/profile_ids.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

namespace {

struct Group {
  size_t begin;
  size_t end;
};

constexpr Group kGroupA{offsetof(EncoderParams, EnableME),
                        offsetof(EncoderParams, MaxL1Active) + sizeof(int32_t)};
constexpr Group kGroupB{offsetof(EncoderParams, EnableIntra_16x16),
                        offsetof(EncoderParams, AdaptiveStrength) + sizeof(int32_t)};
constexpr Group kGroupC{offsetof(EncoderParams, RDOMode),
                        offsetof(EncoderParams, Lambda) + sizeof(int32_t)};
constexpr Group kGroups[3] = {kGroupA, kGroupB, kGroupC};

const unsigned char* bytes(const EncoderParams* p) {
  return reinterpret_cast<const unsigned char*>(p);
}

bool groups_differ(const EncoderParams* a, const EncoderParams* b) {
  for (const Group& g : kGroups) {
    if (std::memcmp(bytes(a) + g.begin, bytes(b) + g.begin, g.end - g.begin) != 0) return true;
  }
  return false;
}

bool field_aligned(const EncoderParams& p) { return p.InterlaceMode != 0 || p.FrameMBsMode != 0; }

}  // namespace

ParameterContext* set_init_parameter_context(ParameterContext* c) {
  std::memset(c, 0, sizeof(*c));
  set_default_params(nullptr, &c->params, &c->frame);
  // The staged copy mirrors the live values until something is staged, so that staging only
  // the frame words never brings back an empty parameter record.
  std::memcpy(&c->staged_params, &c->params, sizeof(EncoderParams));
  c->staged_frame = c->frame;
  c->update_pending = 0;
  c->groups_changed = 0;
  return c;
}

int32_t set_get_params(const ParameterContext* c, EncoderParams* p, FrameInfo* f) {
  if (p != nullptr) std::memcpy(p, &c->params, sizeof(EncoderParams));
  if (f != nullptr) *f = c->frame;
  return 0;
}

int32_t set_store_params(ParameterContext* c, const EncoderParams* p, const FrameInfo* f) {
  if (p != nullptr) std::memcpy(&c->params, p, sizeof(EncoderParams));
  if (f != nullptr) c->frame = *f;
  if (c->update_pending == 0) {
    std::memcpy(&c->staged_params, &c->params, sizeof(EncoderParams));
    c->staged_frame = c->frame;
  }
  return 0;
}

int32_t set_stage_params(ParameterContext* c, const EncoderParams* p, const FrameInfo* f) {
  if (p != nullptr) {
    std::memcpy(&c->staged_params, p, sizeof(EncoderParams));
    c->update_pending = 1;
    c->groups_changed = groups_differ(&c->staged_params, &c->params) ? 1 : 0;
  }
  if (f != nullptr) {
    c->staged_frame = *f;
    c->update_pending = 1;
  }
  return 0;
}

int32_t set_apply_picture_groups(ParameterContext* c, void* /*analysis_context*/) {
  if (c->groups_changed == 0) return 0;
  const int32_t refs = c->params.NumRefFrames;
  unsigned char* live = reinterpret_cast<unsigned char*>(&c->params);
  for (const Group& g : kGroups) {
    std::memcpy(live + g.begin, bytes(&c->staged_params) + g.begin, g.end - g.begin);
  }
  c->params.NumRefFrames = refs;  // waits for the next IDR picture
  c->groups_changed = 0;
  return 0;
}

int32_t set_apply_staged_update(ParameterContext* c, const StagedUpdateHooks* hooks) {
  if (c->update_pending == 0) return 0;
  const bool same = std::memcmp(&c->staged_params, &c->params, sizeof(EncoderParams)) == 0;
  const bool size_change = c->staged_frame.Width != c->frame.Width ||
                           c->staged_frame.Height != c->frame.Height ||
                           c->staged_frame.Reserved[1] != c->frame.Reserved[1];
  if (same) {
    // A staged picture size is never applied (the picture buffers were sized at init), so a
    // size change alone leaves nothing to do either.
    c->update_pending = 0;
    if (size_change) c->staged_frame = c->frame;
    return 0;
  }
  if (hooks != nullptr && hooks->release != nullptr) hooks->release(hooks->arg);
  const EncoderParams& live = c->params;
  EncoderParams next;
  std::memcpy(&next, &c->staged_params, sizeof(EncoderParams));
  // Keep what the picture buffers depend on.
  next.ChromaFormat = live.ChromaFormat;
  next.BitDepthLuma = live.BitDepthLuma;
  next.BitDepthChroma = live.BitDepthChroma;
  if (field_aligned(next) != field_aligned(live)) {
    next.InterlaceMode = live.InterlaceMode;
    next.FrameMBsMode = live.FrameMBsMode;
  }
  std::memcpy(&c->params, &next, sizeof(EncoderParams));
  c->staged_frame = c->frame;
  set_derive_sequence_values(c);
  set_derive_sps_extension(c);
  set_derive_picture_values(c);
  // The staged record now matches what was applied, including what the derivation added to the
  // live record (the picture timing message bit), so the next IDR picture clears the flag.
  std::memcpy(&c->staged_params, &c->params, sizeof(EncoderParams));
  if (hooks != nullptr && hooks->recreate != nullptr) hooks->recreate(hooks->arg);
  return 1;
}

int32_t set_apply_profile_rules(EncoderParams* p) {
  bool changed = false;
  auto set = [&changed](int32_t& field, int32_t value) {
    if (field != value) {
      field = value;
      changed = true;
    }
  };
  if (p->Profile == kProfileBaseline) {
    set(p->BFramesCount, 0);
    set(p->InterlaceMode, 0);
    set(p->WeightedPred, 0);
    set(p->WeightedBiPred, 0);
  }
  if (p->Profile == kProfileBaseline || p->Profile == kProfileExtended) set(p->EntropyMode, 0);
  if (p->Profile <= kProfileHigh) {
    // Lowering a bit depth is a change; raising one to 8 is not.
    for (int32_t* depth : {&p->BitDepthLuma, &p->BitDepthChroma}) {
      if (*depth > 8) changed = true;
      *depth = 8;
    }
  }
  if (p->Profile < kProfileHigh422 && p->ChromaFormat >= 2) set(p->ChromaFormat, 1);
  if (p->Profile != kProfileHigh444) set(p->LosslessCompression, 0);
  return changed ? 1 : 0;
}
