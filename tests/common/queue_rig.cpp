/*
 * Builds a small picture queue for tests and feeds it synthetic 4:2:0 pictures. The constructor
 * fills in the parameters, derives the sequence values, then makes the analysis context and the
 * queue that reads it, stopping early if the analysis context cannot be made. Pushing wraps a
 * picture in a host frame descriptor, and slots can then be looked up in the queue's lookahead
 * ring by frame number.
 */
#include "common/queue_rig.h"

#include <cstring>

#include "common/conversion_request.h"
#include "kernels/dispatch.h"
#include "params/analysis_binding.h"
#include "params/param_storage.h"

namespace queue_rig {

Picture make_picture(int width, int height, uint8_t luma, uint8_t chroma) {
  Picture p;
  p.width = width;
  p.height = height;
  p.bytes.assign(static_cast<size_t>(width * height + 2 * (width / 2) * (height / 2)), chroma);
  std::memset(p.bytes.data(), luma, static_cast<size_t>(width * height));
  return p;
}

Rig::Rig(int width, int height, const std::function<void(EncoderParams&)>& edit, RateControl* rc) {
  eng_install_kernels(6);
  pc = std::make_unique<ParameterContext>();
  set_init_parameter_context(pc.get());
  pc->frame.Width = static_cast<uint32_t>(width);
  pc->frame.Height = static_cast<uint32_t>(height);
  EncoderParams& p = pc->params;
  p.Profile = 100;
  p.Level = 40;
  p.RCMode = 0;
  p.TimeScale = 25000;
  p.NumUnitsInTick = 1000;
  p.Buffering = 1;
  p.SearchRange = 32;
  p.BitDepthLuma = 8;
  p.BitDepthChroma = 8;
  p.ChromaFormat = 1;
  p.AuxFormatIdc = -1;
  // The edit has to come before the derive calls below, since they work from these parameters.
  if (edit) edit(p);
  set_derive_geometry(pc.get());
  set_derive_sequence_values(pc.get());
  set_derive_sps_extension(pc.get());
  set_derive_picture_values(pc.get());
  analysis_made = md_init_analysis_context(pc.get(), &analysis);
  // On this return status keeps its initial -1 and queue_made stays false, so the destructor
  // leaves the queue alone.
  if (!analysis_made) return;
  status = queue_create(&queue, &analysis, rc);
  queue_made = true;
}

Rig::~Rig() {
  // Teardown runs in reverse order of creation, because the queue was created on top of the
  // analysis context.
  if (queue_made) queue_destroy(&queue);
  if (analysis_made) md_free_analysis_context(pc.get(), &analysis);
}

int32_t Rig::push(const Picture& pic, int32_t chapter_flag, int32_t chapter_distance,
                  int32_t frame_code) {
  InputFrame f{};
  f.buffer = pic.bytes.data();
  f.width = pic.width;
  f.height = pic.height;
  f.line_size = pic.width;
  f.format = kInputI420;
  f.chroma_code = kLayout420;
  f.buffer_size = static_cast<int64_t>(pic.bytes.size());
  // Declared outside the branch because f.buffer may point into it until queue_push_frame returns.
  std::vector<uint8_t> packed;
  if (pc->params.BitDepthLuma > 8) {
    // Planar 8-bit input is not widened; the packed 4:2:2 form is (each sample << 2).
    const int w = pic.width, h = pic.height;
    const uint8_t* y = pic.bytes.data();
    const uint8_t* cb = y + w * h;
    const uint8_t* cr = cb + (w / 2) * (h / 2);
    packed.resize(static_cast<size_t>(2 * w * h));
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; x += 2) {
        uint8_t* d = &packed[static_cast<size_t>(2 * (r * w + x))];
        d[0] = y[r * w + x];
        // One chroma row serves two luma rows. With w = 64, r = 3 and x = 10 the four bytes start
        // at 404 and take chroma sample 1 * 32 + 5 = 37.
        d[1] = cb[(r / 2) * (w / 2) + x / 2];
        d[2] = y[r * w + x + 1];
        d[3] = cr[(r / 2) * (w / 2) + x / 2];
      }
    f.buffer = packed.data();
    f.line_size = 2 * w;
    f.format = kInputYUY2;
    f.buffer_size = static_cast<int64_t>(packed.size());
  }
  f.chapter_flag = chapter_flag;
  f.chapter_distance = chapter_distance;
  f.frame_code = frame_code;
  return queue_push_frame(&queue, &f, pool);
}

LookaheadSlot* Rig::slot_of(int32_t frame_number) {
  LookaheadRing* r = queue.ring;
  for (int32_t i = 0; i < r->slot_count; ++i) {
    LookaheadSlot* s = &r->slots[i];
    if ((s->flags & kSlotFilled) != 0 && s->frame_number == frame_number) return s;
  }
  return nullptr;
}

}  // namespace queue_rig
