// The reference picture store: the decoded pictures later pictures predict from, each a
// PictureBuffer with a frame view and two field views. Per picture it hands out the view to
// reconstruct into, builds the initial reference lists (frame or field order, P or B rules),
// copies the final lists into the CodingPicture (with the field lists of MBAFF frames), and after
// the picture marks it as a short-term reference, applies the sliding window, measures it and
// pads its borders. Marking is by sliding window only: no long-term references, no memory
// management commands.
#pragma once

#include <cstdint>

#include "common/picture_records.h"

struct AnalysisContext;

constexpr int32_t kRefMaxBuffers = 17;

struct RefPictureStore {
  int32_t frames;          // reference frames (a field pair counts once)
  int32_t references;      // reference pictures (frames, or fields when fields are coded)
  int32_t num_ref_frames;  // of the sequence
  int32_t maximum;         // num_ref_frames << field coding
  int32_t current;         // index of the view handed out for the picture being coded
  PictureView** sorted;    // the list last sorted by the sliding window
  PictureBuffer buffers[kRefMaxBuffers];
  PictureView frame_views[33];
  PictureView field_views[34];
  int32_t list_counts[4];  // frame list 0, frame list 1, field list 0, field list 1
  RefPicList frame_lists[2];
  RefPicList field_lists[2];
  PictureView* field_candidates[4][32];  // scratch: same- and other-parity fields of a list
  const AnalysisContext* analysis;
  // Derived at creation.
  int32_t buffer_count;  // num_ref_frames + 1
  int32_t field_coding;  // field pictures
  int32_t mbaff;
  int32_t hbd;           // 16-bit planes (either depth above 8)
  int32_t bit_depth_luma, bit_depth_chroma;
  int32_t chroma;        // the sequence has chroma planes
  int32_t alpha;         // an alpha plane is kept (AuxFormatIdc >= 1)
  int32_t valid;         // 1 once every plane and record was allocated
  PictureView* sorted_storage[34];
};

// Builds the store for the sequence of `analysis`. Returns false (the store released and
// unusable) when a plane or a motion-record array cannot be allocated.
bool ref_create_store(RefPictureStore* store, const AnalysisContext* analysis);
void ref_free_store(RefPictureStore* store);

bool ref_alloc_buffer_planes(PictureBuffer* buffer, const RefPictureStore* store);
void ref_free_buffer_planes(PictureBuffer* buffer);
bool ref_init_view(PictureView* view, PictureBuffer* buffer, uint32_t kind,
                   const RefPictureStore* store);
void ref_free_view(PictureView* view);
void ref_set_view_ids(PictureView* view, PictureType type, int32_t poc, uint32_t frame_num,
                      uint32_t idr_pic_id);
void ref_copy_ids_to_fields(PictureView* frame_view);

// The view the picture with `flags` is reconstructed into (none only when the store is unusable).
PictureView* ref_begin_picture(RefPictureStore* store, uint32_t flags);
// Initial lists, ids, in-use mark and the final lists of `picture`.
void ref_prepare_lists(RefPictureStore* store, PictureView* view, CodingPicture* picture);
void ref_init_lists(RefPictureStore* store, PictureType type, uint32_t flags, int32_t poc,
                    int32_t isolated_gops);
void ref_limit_list1(PictureView* const* list0, int32_t count0, PictureView** list1,
                     int32_t* count1);
void ref_build_slice_lists(RefPictureStore* store, CodingPicture* picture);
// Explicit weights of list `list`, index `index` of a P picture (log2 denominators 5 and 0);
// with a fade the weights map the reference's brightness onto the picture's, else they are the
// identity. References whose weights are not the identity get weighted working copies.
void ref_estimate_weights(CodingPicture* picture, PictureView* ref, int32_t list, int32_t index);
void ref_estimate_weights_hbd(CodingPicture* picture, PictureView* ref, int32_t list,
                              int32_t index, int32_t bit_depth_luma, int32_t bit_depth_chroma);
// Marking, sliding window, statistics and padding of the picture just coded.
void ref_finish_picture(RefPictureStore* store, PictureView* view);
void ref_sliding_window(RefPictureStore* store, uint32_t flags);
void ref_reset_marking(RefPictureStore* store);
PictureView* ref_find_free_view(RefPictureStore* store, uint32_t flags);
void ref_measure_view(PictureView* view, int32_t bit_depth_luma, int32_t bit_depth_chroma);
void ref_pad_view(PictureView* view, const RefPictureStore* store);
void ref_pad_plane(uint8_t* origin, const PlaneGeometry* g, uint32_t field);
void ref_pad_plane_hbd(uint16_t* origin, const PlaneGeometry* g, uint32_t field);
// The view of the picture just coded, or none.
PictureView* ref_current_picture(RefPictureStore* store);

int32_t ref_cmp_poc_desc(const void* a, const void* b);
int32_t ref_cmp_poc_asc(const void* a, const void* b);
int32_t ref_cmp_frame_num_asc(const void* a, const void* b);
