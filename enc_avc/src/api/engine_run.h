// The pipeline objects one engine session drives: the picture queue with its lookahead, the
// reference store and the access-unit encoder. The engine makes them at init (after the rate
// control), runs the picture job over them and releases them at close.
#pragma once

#include <cstdint>

#include "pipeline/access_unit.h"
#include "pipeline/picture_queue.h"
#include "pipeline/ref_store.h"

struct EnginePipeline {
  PictureQueue queue{};
  bool queue_made = false;  // queue_create ran (queue_destroy is due)
  bool queue_ready = false; // and succeeded
  RefPictureStore refs{};
  bool refs_made = false;
  AccessUnitContext access_unit{};
  bool access_unit_made = false;
  // The last coded picture's view until ref_finish_picture (tests read the reconstruction
  // through it while the unit is delivered).
  PictureView* current_view = nullptr;
  // The preview request of the picture being delivered, taken from its slot before release.
  void* pending_preview = nullptr;
  // The picture being delivered was a pre-coded access unit passed through: it has no
  // reconstruction.
  bool passed_through = false;
  // A staged update could not re-create the rate control or the reference store: no further
  // picture is coded in this session.
  bool broken = false;
};
