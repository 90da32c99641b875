/*
 * Builds and frees the inter-search state that hangs off a macroblock context. Attaching first
 * releases any state already there and stores the new one in ctx->inter only after every
 * allocation has succeeded, so after a failure ctx->inter stays null.
 */
#include "analysis/inter_state.h"

#include <cstring>

#include "analysis/analysis_context.h"
#include "analysis/mb_context.h"
#include "common/aligned_alloc.h"

bool md_attach_inter_state(MacroblockContext* ctx) {
  md_release_inter_state(ctx);
  auto* s = static_cast<MbInterState*>(mem_alloc_aligned(sizeof(MbInterState)));
  if (s == nullptr) return false;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  // Local planes: 22 rows of 128 samples; scratch of the planes kernel; chroma scratch.
  s->local_planes = static_cast<uint8_t*>(mem_alloc_aligned(22 * 128 * 2));
  s->hpel_scratch = static_cast<uint8_t*>(mem_alloc_aligned(2048));
  s->chroma_scratch = static_cast<uint8_t*>(mem_alloc_aligned(4 * 256 * 2));
  if (s->local_planes == nullptr || s->hpel_scratch == nullptr || s->chroma_scratch == nullptr) {
    mem_free_aligned(s->local_planes);
    mem_free_aligned(s->hpel_scratch);
    mem_free_aligned(s->chroma_scratch);
    mem_free_aligned(s);
    return false;
  }
  // ctx->analysis is dereferenced without a check and must be set before attaching, while
  // ctx->params may be null: the range is then 16 and no search mode is set here.
  const AnalysisContext* a = ctx->analysis;
  const EncoderParams* p = ctx->params;
  me_init_context(&s->search, kSearchEncoder, p != nullptr ? uint32_t(p->SearchRange) : 16u,
                  &a->mv_costs);
  if (p != nullptr) me_set_mode(&s->search, me_encoder_search_mode(p->EnableME));
  s->search.geometry = a->luma_geometry;
  ctx->inter = s;
  return true;
}

// Clearing ctx->inter at the end makes a second call return at once.
void md_release_inter_state(MacroblockContext* ctx) {
  MbInterState* s = ctx->inter;
  if (s == nullptr) return;
  mem_free_aligned(s->local_planes);
  mem_free_aligned(s->hpel_scratch);
  mem_free_aligned(s->chroma_scratch);
  mem_free_aligned(s);
  ctx->inter = nullptr;
}
