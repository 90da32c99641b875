// Host frames and their side values into the picture queue: GOP settings, frame sizes
// (inside the coded size or larger), chapter flags and distances, per-frame pic_struct codes,
// user records of any length (within the host's buffer) and picture bytes come from the input;
// pictures are taken and released after every put as the picture driver does, with drains and
// flushes where the input says. Every frame handed in must come out exactly once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "analysis/analysis_context.h"
#include "common/conversion_request.h"
#include "fuzz_support.h"
#include "params/analysis_binding.h"
#include "params/param_storage.h"
#include "params/parameter_context.h"
#include "pipeline/picture_queue.h"

// Turns the input into encoder parameters, derives the dependent values, then runs a picture queue
// on an analysis context built from them. The frame loop alternates pushes with take_all, which
// empties the queue of ready pictures and counts finished frames; a refused push is tried again
// after such a round. A last drain and flush, each followed by take_all, must bring that count to
// the queue's frames_pushed, or the process aborts. The queue is destroyed before the analysis
// context it was created with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_install_kernels();
  FuzzReader in{data, size};
  auto pc = std::make_unique<ParameterContext>();
  set_init_parameter_context(pc.get());
  const int32_t width = 16 * static_cast<int32_t>(1 + in.take(1) % 8);
  const int32_t height = 16 * static_cast<int32_t>(1 + in.take(1) % 8);
  pc->frame.Width = static_cast<uint32_t>(width);
  pc->frame.Height = static_cast<uint32_t>(height);
  EncoderParams& p = pc->params;
  p.Profile = 100;
  p.Level = 40;
  p.RCMode = 0;
  p.TimeScale = 25000;
  p.NumUnitsInTick = 1000;
  p.ChromaFormat = 1;
  p.AuxFormatIdc = -1;
  // Masked fields use one or two bits of this word, but a field taken with % depends on all higher
  // bits as well, so the options are not independent of each other.
  const uint32_t s = in.take(4);
  p.BFramesCount = static_cast<int32_t>(s & 3);
  // Pyramid coding is tried only with three B frames: s = 7 gives 3 and 1, while s = 6 gives 2 and
  // 0 although bit 2 is set.
  p.PyramidCoding = p.BFramesCount == 3 ? static_cast<int32_t>((s >> 2) & 1) : 0;
  p.BFramesReference = static_cast<int32_t>((s >> 3) & 1);
  p.AdaptiveB = static_cast<int32_t>((s >> 4) & 1);
  p.EnableSCD = static_cast<int32_t>((s >> 5) & 1);
  p.InterlaceMode = static_cast<int32_t>((s >> 6) % 3);
  p.TopFieldFirst = static_cast<int32_t>((s >> 8) & 1);
  p.IsolatedGops = static_cast<int32_t>((s >> 9) & 1);
  p.VideoPulldown = static_cast<int32_t>((s >> 10) % 9);
  p.FixedIPosition = static_cast<int32_t>((s >> 14) & 1);
  p.Pass = static_cast<int32_t>((s >> 15) & 1) * 2;
  p.MaxIntraPeriod = static_cast<int32_t>((s >> 16) % 12);
  p.MinIntraPeriod = static_cast<int32_t>((s >> 20) % 4);
  p.IDRPeriod = static_cast<int32_t>((s >> 22) % 4);
  p.Buffering = static_cast<int32_t>((s >> 24) & 1);
  p.WriteSPS = static_cast<int32_t>((s >> 25) % 3);
  p.FrameMBsMode = static_cast<int32_t>((s >> 27) & 1);
  const bool deep = ((s >> 28) & 1) != 0;
  p.BitDepthLuma = p.BitDepthChroma = deep ? 10 : 8;
  if (deep) p.Profile = 110;
  // The derivations read the parameters set above, so a new option has to be assigned before this
  // point.
  set_derive_geometry(pc.get());
  set_derive_sequence_values(pc.get());
  set_derive_sps_extension(pc.get());
  set_derive_picture_values(pc.get());
  AnalysisContext analysis{};
  if (!md_init_analysis_context(pc.get(), &analysis)) {
    md_free_analysis_context(pc.get(), &analysis);
    return 0;
  }
  auto queue = std::make_unique<PictureQueue>();
  if (queue_create(queue.get(), &analysis, nullptr) != 0) {
    queue_destroy(queue.get());
    md_free_analysis_context(pc.get(), &analysis);
    return 0;
  }
  PictureQueue* q = queue.get();
  std::vector<uint8_t> user_out(kUserRecordCapacity);
  int32_t out_frames = 0;
  auto take_all = [&] {
    for (int guard = 0; guard < 64; ++guard) {
      CodingPicture* pic = queue_next_picture(q);
      if (pic == nullptr) break;
      const int32_t n = queue_release_picture(q, pic, user_out.data());
      if (n < 0 || n > kUserRecordCapacity) std::abort();
      // A picture flagged as a first field is not counted, so a frame coded as two fields counts
      // once, with its second picture.
      if ((pic->flags & kPicFirstField) == 0) ++out_frames;
    }
  };
  const int frames = static_cast<int>(in.take(1) % 24);
  for (int i = 0; i < frames && in.n > 0; ++i) {
    const uint32_t f = in.take(2);
    const int32_t w = static_cast<int32_t>(8 + in.take(1) % 136);
    const int32_t h = static_cast<int32_t>(8 + in.take(1) % 136);
    // Host picture: YUY2 for 10 bits (widened), I420 otherwise; bytes from the input.
    const int32_t pitch = deep ? 2 * ((w + 1) & ~1) : w;
    // Odd sizes round the chroma up: 9 x 9 takes 81 + 2 * 5 * 5 = 131 bytes as I420, and 20 * 9 =
    // 180 as YUY2.
    const size_t bytes =
        deep ? static_cast<size_t>(pitch) * h
             : static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    std::vector<uint8_t> picture(bytes);
    for (size_t k = 0; k < bytes; ++k)
      picture[k] = in.n ? static_cast<uint8_t>(in.take(1)) : uint8_t(k * 13);
    // The length is signed: 0xFFFF becomes -1, which reaches the queue together with a null record
    // pointer.
    const int32_t user_len = static_cast<int32_t>(static_cast<int16_t>(in.take(2)));
    std::vector<uint8_t> user(user_len > 0 ? static_cast<size_t>(user_len) : 0, 0x5A);
    InputFrame frame{};
    frame.buffer = picture.data();
    frame.width = w;
    frame.height = h;
    frame.line_size = pitch;
    frame.format = deep ? kInputYUY2 : kInputI420;
    frame.chroma_code = kLayout420;
    frame.buffer_size = static_cast<int64_t>(bytes);
    frame.user_record = user.empty() ? nullptr : user.data();
    frame.user_length = user_len;
    // Bit 0 forces a chapter start, otherwise bits 1 to 3 give a raw flag from 0 to 7. Bits 4 to
    // 11 form the signed distance and the top four decide on a mid-stream flush, so f = 0xF021
    // means chapter start, distance 2 and a flush.
    frame.chapter_flag = (f & 1) != 0 ? kChapterStart : static_cast<int32_t>((f >> 1) & 7);
    frame.chapter_distance = static_cast<int32_t>(static_cast<int8_t>(f >> 4));
    frame.frame_code = static_cast<int32_t>(static_cast<int8_t>(in.take(1)));
    // A zero return counts as refused, and taking pictures out may make room for another try.
    // After an import error the frame is given up, since the same picture would be offered again.
    for (int tries = 0; queue_push_frame(q, &frame, nullptr) == 0 && tries < 64; ++tries) {
      if (q->ring->import_error != 0) break;
      take_all();
    }
    take_all();
    // The loop goes on after this, so later frames enter a queue that has already been drained and
    // flushed.
    if ((f >> 12) == 15) {
      queue_begin_drain(q);
      take_all();
      queue_set_flush(q);
      take_all();
    }
  }
  queue_begin_drain(q);
  take_all();
  queue_set_flush(q);
  take_all();
  // The comparison uses the queue's own count and not `frames`, because the loop can end early and
  // a push can be given up.
  if (out_frames != q->frames_pushed) std::abort();
  queue_destroy(q);
  md_free_analysis_context(pc.get(), &analysis);
  return 0;
}
