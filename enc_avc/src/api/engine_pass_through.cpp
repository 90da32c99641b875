// The engine's put for what is not a plain host picture: the persistent user-data record that a
// picture hands in, a pre-coded access unit that takes a picture's place in the stream, and
// already-coded H.264 input, which is passed through unit by unit (or, in the decode mode that
// tests choose, decoded and coded like host pictures).
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "api/encoder_engine.h"
#include "api/engine_run.h"
#include "common/conversion_request.h"
#include "common/input_frame.h"
#include "input/compressed_input.h"
#include "platform/critical_section.h"

namespace {

bool intra_class(int32_t video_type) { return video_type == 18 || video_type == 19; }

}  // namespace

void eng_setup_passthrough_scaling(CompressedInput* input, const EncoderParams& p) {
  if (input == nullptr) return;
  CompressedTargetFormat& t = input->target;
  t.scaling_present = 0;
  for (const uint8_t*& list : t.scaling_4x4) list = nullptr;
  for (const uint8_t*& list : t.scaling_8x8) list = nullptr;
  if (p.UseScalingMatrix == 0) return;
  for (uint32_t i = 0; i < 8; ++i)
    if (p.ScalingListFlags[i] != 0) t.scaling_present |= 1u << i;
  for (uint32_t i = 0; i < 6; ++i) t.scaling_4x4[i] = p.ScalingLists + 16 * i;
  for (uint32_t i = 0; i < 2; ++i) t.scaling_8x8[i] = p.ScalingLists + 96 + 64 * i;
}

void CVideoEncoderAVC::adopt_persistent_record(const InputFrame* frame) {
  UserDataEntry* record = frame->precoded_au;
  if (record == nullptr || record->data == nullptr || static_cast<int32_t>(record->length) <= 0) return;
  // The access-unit encoder reads and marks the record while it codes a picture: the hand-over
  // waits until no picture job runs.
  pool_wait_group(&picture_group_);
  PictureQueue* q = &pipeline_->queue;
  plat_cs_enter(&q->input_lock);
  AccessUnitContext& au = pipeline_->access_unit;
  au.user_record = record;
  // The number the lookahead gives this picture, which its display field number halves back
  // to (the pictures put so far less one, counted from the last abort).
  au.user_record_frame = q->ring != nullptr ? q->ring->next_frame_number : 0;
  record->state = 1;
  plat_cs_leave(&q->input_lock);
}

int32_t CVideoEncoderAVC::put_command(const InputFrame* frame) {
  const PassThroughCommand* command = frame->pass_through;
  if (command->kind == kPassThroughRefused) return kEngFailed;
  if (command->kind != kPassThroughPrecoded && command->kind != kPassThroughCompressed) return kEngOk;
  if (command->kind == kPassThroughCompressed) return put_compressed(command);
  // A pre-coded access unit is queued as a picture of its own and passed through when that
  // picture is coded. Only intra-class streams take one: their pictures never serve as
  // references, and the unit's form (parameter-set block, UMID time code, slice headers) is
  // theirs.
  if (!intra_class(params_->params.VideoType) || command->bytes == nullptr || command->length == 0) {
    return kEngFailed;
  }
  return put_picture(frame);
}

int32_t CVideoEncoderAVC::make_compressed_input() {
  const EncoderParams& p = params_->params;
  const CompressedInputParams c{compressed_mode_,
                                p.PicNumOffset,
                                static_cast<uint32_t>(p.TimeScale),
                                static_cast<uint32_t>(p.NumUnitsInTick),
                                compressed_decoder_directory_,
                                0};
  compressed_input_ = pt_create_input(&c);
  if (compressed_input_ == nullptr) return kEngFailed;
  pt_reset_timecode(compressed_input_);
  CompressedTargetFormat& t = compressed_input_->target;
  t.width_mbs = static_cast<int32_t>(params_->mb_geometry.width);
  t.height_mbs = static_cast<int32_t>(params_->mb_geometry.height);
  t.bit_depth_luma = p.BitDepthLuma;
  t.bit_depth_chroma = p.BitDepthChroma;
  t.lossless = p.LosslessCompression;
  eng_setup_passthrough_scaling(compressed_input_, p);
  return kEngOk;
}

int32_t CVideoEncoderAVC::put_compressed(const PassThroughCommand* command) {
  if (compressed_input_ == nullptr && make_compressed_input() != kEngOk) return kEngFailed;
  CompressedInput* in = compressed_input_;
  // After the end of the stream every further chunk is ignored; after a failure refused.
  if (in->state == kCompressedEnd) return kEngOk;
  if (in->state == kCompressedFailed) return kEngFailed;
  if (command->length > 0 && command->bytes == nullptr) return kEngFailed;
  // A unit is delivered from this thread and PicNumOffset counts the units: no picture job may
  // run meanwhile.
  pool_wait_group(&picture_group_);
  const uint8_t* bytes = command->bytes;
  size_t left = command->length;
  for (;;) {
    const size_t used = pt_feed_bytes(in, bytes, left);
    if (used > 0) {
      bytes += used;
      left -= used;
    }
    switch (in->state) {
      case kCompressedFailed:
        return kEngFailed;
      case kCompressedEnd:
        return kEngOk;
      case kCompressedUnitReady:
        if (deliver_compressed_unit() != kEngOk) return kEngFailed;
        break;
      case kCompressedPicture: {
        const int32_t r = queue_decoded_picture();
        if (r != kEngOk) return r;
        break;
      }
      default:
        // Nothing taken and nothing to do (the decoder holds no rest of a unit either).
        if (used == 0 && in->decoder.flush == 0) return kEngOk;
        break;
    }
    if (left == 0 && in->decoder.flush == 0) return kEngOk;
  }
}

int32_t CVideoEncoderAVC::deliver_compressed_unit() {
  EncoderParams& p = params_->params;
  coded_unit_.data = pt_unit_bytes(compressed_input_);
  coded_unit_.length = static_cast<int32_t>(pt_unit_length(compressed_input_));
  coded_unit_.picture_type = kCodedUnitNotPicture;
  coded_unit_.user_data_length = 0;
  coded_unit_.sps_present = 0;
  coded_unit_.pps_present = 0;
  coded_unit_.pts_fields = p.PicNumOffset;
  if (p.PicNumOffset < INT32_MAX) p.PicNumOffset += 1;
  if (callback_ != nullptr && callback_->deliver_unit(&coded_unit_) == 1) return kEngFailed;
  return kEngOk;
}

int32_t CVideoEncoderAVC::queue_decoded_picture() {
  const DecodedPicture* d = pt_decoded_picture(compressed_input_);
  if (d == nullptr || d->luma == nullptr || d->cb == nullptr || d->cr == nullptr) return kEngFailed;
  const int32_t w = d->width;
  const int32_t h = d->height;
  const int64_t chroma_width = (int64_t{w} + 1) / 2;
  if (w <= 0 || h <= 0 || d->luma_stride < w || d->chroma_stride < chroma_width) return kEngFailed;
  // The decoder's chroma rows are half the width rounded up; the import reads a YV12 picture
  // with chroma lines of half the line size and half the height rounded down. The picture is
  // copied into that layout with an even line size (the last column repeated when the width is
  // odd), so that the import reads exactly its planes.
  const uint64_t pitch = (static_cast<uint64_t>(w) + 1) & ~uint64_t{1};
  const uint64_t chroma_pitch = pitch / 2;
  const uint64_t chroma_rows = static_cast<uint64_t>(h) / 2;
  const uint64_t need = pitch * static_cast<uint64_t>(h) + 2 * chroma_pitch * chroma_rows;
  if (need > INT32_MAX) return kEngFailed;
  if (need > decoded_copy_capacity_) {
    mem_free_aligned(decoded_copy_);
    decoded_copy_capacity_ = 0;
    decoded_copy_ = static_cast<uint8_t*>(mem_alloc_aligned(need));
    if (decoded_copy_ == nullptr) return kEngFailed;
    decoded_copy_capacity_ = static_cast<uint32_t>(need);
  }
  uint8_t* out = decoded_copy_;
  for (int32_t y = 0; y < h; ++y, out += pitch) {
    std::memcpy(out, d->luma + static_cast<ptrdiff_t>(y) * d->luma_stride, static_cast<size_t>(w));
    if (pitch > static_cast<uint64_t>(w)) out[w] = out[w - 1];
  }
  for (const uint8_t* plane : {d->cr, d->cb}) {
    for (uint64_t y = 0; y < chroma_rows; ++y, out += chroma_pitch)
      std::memcpy(out, plane + static_cast<ptrdiff_t>(y) * d->chroma_stride, static_cast<size_t>(chroma_pitch));
  }
  InputFrame f{};
  f.buffer = decoded_copy_;
  f.width = w;
  f.height = h;
  f.line_size = static_cast<int32_t>(pitch);
  f.format = kInputYV12;
  f.chroma_code = chroma_layout_of(params_->params.ChromaFormat);
  f.buffer_size = static_cast<int64_t>(need);
  f.chapter_distance = -1;
  return put_picture(&f);
}
