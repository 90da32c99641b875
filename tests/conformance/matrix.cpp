// The conformance matrix: streams of many settings combinations made through the public exports
// (New, Init, PutFrameV, Done, Free; ChkSettings with repair first), each decoded by ffmpeg with
// -xerror. A cell passes when the decoder prints nothing, gives as many pictures as were put,
// and every decoded picture equals the encoder's reconstruction. The reconstruction is read
// through the preview export at 8 bits (a preview request with every picture, frame option
// 0x2000: each must be filled and equal its decoded picture) and, at 8 and 10 bits, through an
// internal hook: the engine's current picture view while its access unit is delivered. The HRD
// checker runs on the CBR, VBR and two-pass cells.
//
// The cells cover every value of every axis and every pair of values of any two axes; they are
// generated deterministically below (greedy pairwise covering).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "api/encoder_engine.h"
#include "api/encoder_instance.h"
#include "api/engine_run.h"
#include "common/hrd_checker.h"
#include "common/picture_records.h"
#include "common/plane_geometry.h"
#include "common/test_util.h"
#include "enc_avc.h"
#include "frame_pack.h"
#include "test_clip.h"

namespace {

// ---- axes ----------------------------------------------------------------------------------------

enum Axis { kEntropy, kGop, kStructure, kChroma, kDepth, kSlices, kDeblock, kWeighted, kScaling, kRate, kAxes };

struct AxisValues {
  const char* name;
  std::vector<const char*> values;
};

// The values each axis takes in the matrix. Values no host can ask for would be listed in
// kOutOfMatrix instead, with the reason. Deblocking idc 2 (no filtering across slice edges) has no
// field in the public record: the cell sets it the way a host that holds the engine does, with
// the configuration key "DeblockMode" between New and Init.
const AxisValues kAxisValues[kAxes] = {
    {"entropy", {"CAVLC", "CABAC"}},
    {"gop", {"I only", "IP", "IBBP", "B pyramid", "adaptive B"}},
    {"structure", {"progressive", "field pictures", "MBAFF"}},
    {"chroma", {"4:2:0", "4:2:2"}},
    {"depth", {"8 bit", "10 bit"}},
    {"slices", {"1 slice", "3 slices"}},
    {"deblocking", {"on", "off", "idc 2"}},
    {"weighted prediction", {"off", "on"}},
    {"scaling lists", {"flat", "default", "custom"}},
    {"rate control", {"constant QP", "CBR", "VBR", "two-pass"}},
};

struct OutOfMatrix {
  const char* axis;
  const char* value;
  const char* reason;
};
const std::vector<OutOfMatrix> kOutOfMatrix;

using Cell = std::vector<int>;

// Combinations the oracle cannot judge; the cells leave them out (an axis value of -1 is not set
// yet and violates nothing).
//  - Field pictures of one slice with deblocking idc 2: with every macroblock of a field in one
//    slice, idc 2 filters exactly as idc 0 (no edge lies between slices), and the encoder's
//    reconstruction is the same for both; ffmpeg's decoder filters such fields differently from
//    idc 0 (its picture differs from the idc 0 stream's from the second macroblock row on). The
//    test IdcTwoInOneSliceFieldsReconstructsAsIdcZero below shows the encoder's side; field
//    pictures with idc 2 and several slices, where the setting changes the filtering, stay in.
const std::vector<const char*> kOutCombinations = {
    "field pictures, 1 slice, deblocking idc 2 (ffmpeg's decoder filters these unlike idc 0)"};
bool works_partial(const Cell& c) {
  return !(c[kStructure] == 1 && c[kSlices] == 0 && c[kDeblock] == 2);
}
bool works(const Cell& c) { return works_partial(c); }

// Whether the pair (axis i value a, axis j value b) can appear in a working cell.
bool pair_possible(int i, int a, int j, int b) {
  Cell c(kAxes, -1);
  c[i] = a;
  c[j] = b;
  // Both rules only reject when all their axes are set; complete the others by trying values.
  for (int k = 0; k < kAxes; ++k) {
    if (c[k] >= 0) continue;
    for (int v = 0; v < static_cast<int>(kAxisValues[k].values.size()); ++v) {
      c[k] = v;
      if (works(c)) break;
    }
  }
  return works(c);
}

// Every pair (axis i value a, axis j value b), i < j, appears in at least one cell. Greedy: each
// new cell starts from the first uncovered pair and gives every other axis, in order, the value
// that covers the most uncovered pairs with the axes already set (the lowest value on a tie).
std::vector<Cell> pairwise_cells() {
  std::set<std::tuple<int, int, int, int>> open;
  for (int i = 0; i < kAxes; ++i)
    for (int j = i + 1; j < kAxes; ++j)
      for (int a = 0; a < static_cast<int>(kAxisValues[i].values.size()); ++a)
        for (int b = 0; b < static_cast<int>(kAxisValues[j].values.size()); ++b)
          if (pair_possible(i, a, j, b)) open.insert({i, a, j, b});
  std::vector<Cell> cells;
  while (!open.empty()) {
    const auto [i0, a0, j0, b0] = *open.begin();
    Cell cell(kAxes, -1);
    cell[i0] = a0;
    cell[j0] = b0;
    for (int k = 0; k < kAxes; ++k) {
      if (cell[k] >= 0) continue;
      int best = -1, best_gain = -1;
      for (int v = 0; v < static_cast<int>(kAxisValues[k].values.size()); ++v) {
        // Unset axes stay unset for the check, so the rules see only what is decided.
        Cell trial = cell;
        for (int m = k + 1; m < kAxes; ++m)
          if (m != i0 && m != j0) trial[m] = -1;
        trial[k] = v;
        if (!works_partial(trial)) continue;
        int gain = 0;
        for (int m = 0; m < kAxes; ++m) {
          if (m == k || cell[m] < 0) continue;
          gain += m < k ? static_cast<int>(open.count({m, cell[m], k, v})) : static_cast<int>(open.count({k, v, m, cell[m]}));
        }
        if (gain > best_gain) {
          best_gain = gain;
          best = v;
        }
      }
      cell[k] = best;
    }
    if (!works(cell)) break;  // cannot happen with the rules above; keeps the loop finite
    for (int i = 0; i < kAxes; ++i)
      for (int j = i + 1; j < kAxes; ++j) open.erase({i, cell[i], j, cell[j]});
    cells.push_back(cell);
  }
  return cells;
}

std::string describe(const Cell& c) {
  std::string s;
  for (int k = 0; k < kAxes; ++k) {
    if (k) s += ", ";
    s += kAxisValues[k].values[c[k]];
  }
  return s;
}

// ---- host side -------------------------------------------------------------------------------------

// The reconstruction of one coded picture (a frame or a field) as the reference store holds it
// while its access unit is delivered: planes Y, Cb, Cr one after the other, samples as bytes
// (8 bits) or 16-bit little-endian words.
struct Snapshot {
  bool field = false;
  bool bottom = false;
  std::vector<uint8_t> planes;
};

struct CollectStream {
  OutputStream table{};
  std::vector<uint8_t> space, bytes;
  EncoderInstance* instance = nullptr;
  std::vector<Snapshot> snapshots;
};

// The internal reconstruction hook: the engine's current picture view during delivery.
void take_snapshot(CollectStream* c) {
  CVideoEncoderAVC* engine = api_instance_engine(c->instance);
  const EnginePipeline* pl = engine != nullptr ? engine->pipeline() : nullptr;
  const PictureView* v = pl != nullptr ? pl->current_view : nullptr;
  if (v == nullptr) return;
  Snapshot snap;
  snap.field = (v->flags & (kPicTopField | kPicBottomField)) != 0;
  snap.bottom = (v->flags & kPicBottomField) != 0;
  const bool deep = v->y16 != nullptr && v->y == nullptr;
  for (int k = 0; k < 3; ++k) {
    const PlaneGeometry& g = k == 0 ? *v->luma_geometry : *v->chroma_geometry;
    for (uint32_t row = 0; row < g.height; ++row) {
      if (deep) {
        const uint16_t* src = (k == 0 ? v->y16 : k == 1 ? v->cb16 : v->cr16) + static_cast<ptrdiff_t>(row) * g.stride;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(src);
        snap.planes.insert(snap.planes.end(), b, b + 2 * g.width);
      } else {
        const uint8_t* src = (k == 0 ? v->y : k == 1 ? v->cb : v->cr) + static_cast<ptrdiff_t>(row) * g.stride;
        snap.planes.insert(snap.planes.end(), src, src + g.width);
      }
    }
  }
  c->snapshots.push_back(std::move(snap));
}
void* collect_request(OutputStream* s, uint32_t n) {
  CollectStream* c = reinterpret_cast<CollectStream*>(s);
  if (c->space.size() < n) c->space.resize(n);
  return c->space.data();
}
// Whether the bytes hold an access unit delimiter (every coded picture starts with one).
bool has_delimiter(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i + 3 < n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1f) == 9) return true;
  return false;
}

void collect_confirm(OutputStream* s, uint32_t n) {
  CollectStream* c = reinterpret_cast<CollectStream*>(s);
  if (has_delimiter(c->space.data(), n)) take_snapshot(c);
  c->bytes.insert(c->bytes.end(), c->space.begin(), c->space.begin() + n);
}
int32_t collect_chunk(OutputStream*, const void*, uint32_t) { return 1 << 20; }
int32_t collect_aux(OutputStream*, void*, uint32_t, void*, uint32_t) { return 0; }

struct Multipass {
  OutputStream table{};
  std::vector<uint8_t> stats;
  bool stored = false;
};
int32_t multipass_aux(OutputStream* s, void*, uint32_t id, void* data, uint32_t bytes) {
  Multipass* m = reinterpret_cast<Multipass*>(s);
  if (id == 0x100002) return m->stored ? 0 : 1;
  if (id == 0x100009 && data != nullptr) {
    const uint32_t size = static_cast<uint32_t>(m->stats.size());
    std::memcpy(data, &size, sizeof size);
  }
  if (id == 0x100005 && data != nullptr) std::memcpy(data, m->stats.data(), std::min<size_t>(bytes, m->stats.size()));
  if (id == 0x100004 && !m->stored && data != nullptr) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m->stats.insert(m->stats.end(), p, p + bytes);
  }
  return 0;
}
void multipass_finish(OutputStream*, int32_t) {}

std::vector<std::string> g_messages;
int g_previews_filled = 0;
int host_print(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_messages.push_back(text);
  return 0;
}
int host_quiet(const char*, ...) { return 0; }
HostFunction resources(const char* name) {
  if (std::strcmp(name, "err_printf") == 0 || std::strcmp(name, "wrn_printf") == 0)
    return reinterpret_cast<HostFunction>(host_print);
  if (std::strcmp(name, "inf_printf") == 0) return reinterpret_cast<HostFunction>(host_quiet);
  return nullptr;
}

// The host frame of a preview request (frame option 0x2000): a planar frame of the coded size.
struct PreviewRequest {
  int32_t width;
  int32_t height;
  uint32_t fourcc;
  uint32_t flags;
  uint8_t* plane[3];
  uint8_t reserved_28[8];
  int32_t stride[3];
};
static_assert(offsetof(PreviewRequest, plane) == 16 && offsetof(PreviewRequest, stride) == 48, "preview request layout");
constexpr uint32_t kPreviewFilled = 0x120;
constexpr uint32_t kFramePreview = 0x2000;

constexpr int32_t kWidth = 96, kHeight = 64, kPictures = 10;

void fill_record(const Cell& c, EncoderSettings* s) {
  std::memset(s, 0, sizeof *s);
  h264OutVideoDefaults(s, 5, 1);
  s->def_horizontal_size = kWidth;
  s->def_vertical_size = kHeight;
  s->frame_rate = 25.0;
  s->num_units_in_tick = s->time_scale = 0;
  s->num_threads = 1;
  // The engine filters a picture no other picture refers to only when it measures quality (the
  // stream does not depend on it); with the measurement on, every reconstruction is the picture
  // a decoder shows, as the comparison needs.
  s->calc_quality = 1;
  s->entropy_coding_mode = c[kEntropy];
  const bool deep = c[kDepth] == 1, wide = c[kChroma] == 1;
  s->chroma_format = wide ? 3 : 2;
  s->bit_depth_luma = s->bit_depth_chroma = deep ? 10 : 8;
  s->profile_id = wide ? 5 : deep ? 4 : 3;
  s->idr_interval = c[kGop] == 0 ? 1 : 33;
  s->adaptive_b_frames = 0;
  s->b_slice_pyramid = 0;
  s->b_slice_reference = 0;
  switch (c[kGop]) {
    case 0:
    case 1:
      s->use_b_slices = 0;
      s->reordering_delay = 1;
      break;
    case 2:
      s->use_b_slices = 1;
      s->reordering_delay = 3;
      break;
    case 3:
      s->use_b_slices = 1;
      s->reordering_delay = 4;
      s->b_slice_reference = 1;
      s->b_slice_pyramid = 1;
      break;
    default:
      s->use_b_slices = 1;
      s->reordering_delay = 3;
      s->adaptive_b_frames = 1;
      break;
  }
  s->interlace_mode = c[kStructure];
  s->frame_mbs_mode = c[kStructure] != 0 ? 1 : 0;
  s->slice_mode = 1;
  s->slice_arg = c[kSlices] == 0 ? 1 : 3;
  s->use_deblocking_filter = c[kDeblock] == 1 ? 0 : 1;
  s->me_weighted_p_mode = c[kWeighted];
  s->me_weighted_b_mode = c[kWeighted] != 0 && s->reordering_delay > 1 ? 1 : 0;
  s->use_scaling_matrix = c[kScaling] == 0 ? 0 : 1;
  for (int i = 0; i < 8; ++i) s->scaling_list_flags[i] = c[kScaling] == 0 ? 0 : 1;
  if (c[kScaling] == 2) {
    // Custom lists: coarser toward the high frequencies, a different slope per list.
    for (int i = 0; i < 224; ++i) {
      const int list = i < 96 ? i / 16 : 6 + (i - 96) / 64, pos = i < 96 ? i % 16 : (i - 96) % 64;
      s->scaling_lists[i] = static_cast<uint8_t>(8 + list + pos * (i < 96 ? 3 : 1));
    }
  }
  s->hrd_maintain = 1;
  switch (c[kRate]) {
    case 0:
      s->bit_rate_mode = 1;
      s->quant_pI = 26;
      s->quant_pP = 27;
      s->quant_pB = 28;
      break;
    case 1:
      s->bit_rate_mode = 0;
      s->bit_rate = s->max_bit_rate = 800000;
      break;
    default:
      s->bit_rate_mode = 2;
      s->bit_rate = 600000;
      s->max_bit_rate = 1000000;
      break;
  }
  s->bit_rate_buffer_size = 0;  // the check's repair sizes the buffer for the rate
}

struct CellRun {
  std::string failure;
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> recon;  // 8-bit cells: preview planes in display order
  std::vector<uint32_t> preview_flags;
  std::vector<Snapshot> snapshots;  // coding order
};

// One encode of the cell's clip; a two-pass cell runs the analyser pass first.
void encode_cell(const Cell& c, const EncoderSettings& record, uint32_t init_options, Multipass* mp, CellRun* run) {
  ClipFormat clip;
  clip.width = kWidth;
  clip.height = kHeight;
  clip.chroma = c[kChroma] == 1 ? 2 : 1;
  clip.bit_depth = c[kDepth] == 1 ? 10 : 8;
  VideoFormat vf;
  vf.width = kWidth;
  vf.height = kHeight;
  vf.chroma = clip.chroma;
  vf.bit_depth = clip.bit_depth;
  g_messages.clear();
  EncoderInstance* enc = h264OutVideoNew(resources, &record);
  if (enc == nullptr) {
    run->failure = "New refused the record" + (g_messages.empty() ? std::string() : ": " + g_messages.front());
    return;
  }
  if (c[kDeblock] == 2) {
    // The engine's parameters as a configuration file would set them.
    CVideoEncoderAVC* engine = api_instance_engine(enc);
    EncoderParams p{};
    FrameInfo f{};
    ConfigFileNames names{};
    char key[] = "DeblockMode", eq[] = "=", value[] = "2";
    char* tokens[] = {key, eq, value, nullptr};
    if (engine == nullptr || engine->get_params(&p, &f) != 0 || engine->parse_config_tokens(tokens, &p, &f, &names) != 0 ||
        engine->set_params(&p, &f) != 0) {
      run->failure = "the engine refused DeblockMode 2";
      h264OutVideoFree(enc);
      return;
    }
  }
  CollectStream out;
  out.instance = enc;
  out.table.request = collect_request;
  out.table.confirm = collect_confirm;
  out.table.chunk_size = collect_chunk;
  out.table.aux_info = collect_aux;
  void* init_ext[1] = {mp};
  if (h264OutVideoInit(enc, &out.table, init_options, mp != nullptr ? init_ext : nullptr) != 0) {
    run->failure = "Init failed";
    h264OutVideoFree(enc);
    return;
  }
  const bool preview = clip.bit_depth == 8;
  const int32_t cw = kWidth / 2, ch = clip.chroma == 2 ? kHeight : kHeight / 2;
  run->recon.assign(kPictures, std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight + 2 * cw * ch, 0));
  std::vector<PreviewRequest> requests(kPictures);
  std::vector<uint8_t> planar;
  PackedFrame packed;
  for (int i = 0; i < kPictures && run->failure.empty(); ++i) {
    clip_picture(clip, i, &planar);
    frame_pack(vf, planar, &packed);
    HostFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.buffer = packed.bytes.data();
    frame.line_size = packed.line_size;
    frame.width = kWidth;
    frame.height = kHeight;
    frame.fourcc = packed.fourcc;
    PreviewRequest& r = requests[i];
    std::memset(&r, 0, sizeof r);
    r.width = kWidth;
    r.height = kHeight;
    r.fourcc = clip.chroma == 2 ? make_fourcc('I', '4', '2', '2') : make_fourcc('I', '4', '2', '0');
    uint8_t* base = run->recon[i].data();
    r.plane[0] = base;
    r.plane[1] = base + kWidth * kHeight;
    r.plane[2] = r.plane[1] + cw * ch;
    r.stride[0] = kWidth;
    r.stride[1] = r.stride[2] = cw;
    void* ext[1] = {&r};
    if (h264OutVideoPutFrameV(enc, &frame, preview ? kFramePreview : 0, preview ? ext : nullptr) != 0)
      run->failure = "PutFrameV refused picture " + std::to_string(i) +
                     (g_messages.empty() ? std::string() : ": " + g_messages.front());
  }
  if (h264OutVideoDone(enc, run->failure.empty() ? 0 : 1) != 0 && run->failure.empty()) run->failure = "Done failed";
  h264OutVideoFree(enc);
  run->stream = out.bytes;
  run->snapshots = std::move(out.snapshots);
  run->preview_flags.clear();
  for (const PreviewRequest& r : requests) run->preview_flags.push_back(r.flags);
  if (!preview) run->recon.clear();
}

// Every decoded picture equals one reconstruction: each snapshot (in coding order) is matched to
// a distinct decoded frame (a frame snapshot to the whole frame, a field snapshot to that
// field's rows), and every decoded frame is covered. The clip's pictures all differ, so a
// match says which picture it is.
std::string match_reconstruction(const std::vector<Snapshot>& snaps, const std::vector<uint8_t>& decoded, bool wide,
                                 bool deep) {
  const size_t b = deep ? 2 : 1;
  const size_t cw = kWidth / 2, ch = wide ? kHeight : kHeight / 2;
  const size_t picture = (static_cast<size_t>(kWidth) * kHeight + 2 * cw * ch) * b;
  // The rows of one decoded frame: all (parity -1) or those of a field (0 top, 1 bottom).
  auto rows_of = [&](int k, int parity) {
    std::vector<uint8_t> out;
    const uint8_t* f = decoded.data() + picture * k;
    const size_t widths[3] = {kWidth * b, cw * b, cw * b}, heights[3] = {kHeight, ch, ch};
    size_t at = 0;
    for (int p = 0; p < 3; ++p) {
      for (size_t r = 0; r < heights[p]; ++r) {
        if (parity < 0 || static_cast<int>(r % 2) == parity) out.insert(out.end(), f + at, f + at + widths[p]);
        at += widths[p];
      }
    }
    return out;
  };
  std::vector<int> used(kPictures, 0);  // bit 1 top field, bit 2 bottom field, 3 whole frame
  for (size_t i = 0; i < snaps.size(); ++i) {
    Snapshot s = snaps[i];
    // A field's view shows the whole frame it belongs to, starting at the field's first row
    // (a bottom field's view may start one row down): its own rows are every other one.
    std::vector<uint8_t> alternative;
    if (s.field && s.planes.size() == picture) {
      std::vector<uint8_t> rows[2];
      const size_t widths[3] = {kWidth * b, cw * b, cw * b}, heights[3] = {kHeight, ch, ch};
      size_t at = 0;
      for (int p = 0; p < 3; ++p) {
        for (size_t r = 0; r < heights[p]; ++r) {
          rows[r % 2].insert(rows[r % 2].end(), s.planes.begin() + at, s.planes.begin() + at + widths[p]);
          at += widths[p];
        }
      }
      s.planes = std::move(rows[s.bottom ? 1 : 0]);
      alternative = std::move(rows[s.bottom ? 0 : 1]);
    }
    const int need = s.field ? (s.bottom ? 2 : 1) : 3;
    bool found = false;
    for (int k = 0; k < kPictures && !found; ++k) {
      if ((used[k] & need) != 0) continue;
      const std::vector<uint8_t> target = rows_of(k, s.field ? (s.bottom ? 1 : 0) : -1);
      if (target == s.planes || (s.bottom && target == alternative)) {
        used[k] |= need;
        found = true;
      }
    }
    if (!found)
    {
      // Where the first decoded picture first differs, for the message.
      const std::vector<uint8_t> d0 = rows_of(0, s.field ? (s.bottom ? 1 : 0) : -1);
      size_t at = 0;
      while (at < d0.size() && at < s.planes.size() && d0[at] == s.planes[at]) ++at;
      std::printf("  first difference against decoded picture 0 at byte %zu of %zu\n", at, d0.size());
    }
    if (!found)
      return "reconstruction " + std::to_string(i) + " (coding order" + (s.field ? s.bottom ? ", bottom field" : ", top field" : "") +
             ", " + std::to_string(s.planes.size()) + " bytes) equals no decoded picture";
  }
  for (int k = 0; k < kPictures; ++k)
    if (used[k] != 3) return "decoded picture " + std::to_string(k) + " has no reconstruction";
  return "";
}

// The header fields of a stream by name, each with the values of all its occurrences in stream
// order, from ffmpeg's trace_headers filter.
std::map<std::string, std::vector<long>> header_fields(const std::vector<uint8_t>& stream) {
  std::string trace;
  test_util::ffmpeg_run(stream, "-c:v copy -bsf:v trace_headers -f null -", &trace);
  std::map<std::string, std::vector<long>> fields;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("[trace_headers", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(']') + 1));
    std::string position, name, bits, eq;
    long value = 0;
    if (words >> position >> name >> bits >> eq >> value && eq == "=") fields[name].push_back(value);
  }
  return fields;
}

// The stream carries what the cell asked for: entropy coder, chroma format and depth, picture
// structure, slice count, deblocking, weighted prediction, scaling matrix and slice types.
std::string check_headers(const Cell& c, const std::vector<uint8_t>& stream) {
  auto f = header_fields(stream);
  auto all = [&](const std::string& name, long v) {
    const std::vector<long>& values = f[name];
    if (values.empty()) return false;
    for (long x : values)
      if (x != v) return false;
    return true;
  };
  auto any = [&](const std::string& name, long v) {
    for (long x : f[name])
      if (x == v) return true;
    return false;
  };
  if (!all("entropy_coding_mode_flag", c[kEntropy])) return "entropy_coding_mode_flag is not " + std::to_string(c[kEntropy]);
  if (!all("chroma_format_idc", c[kChroma] == 1 ? 2 : 1)) return "chroma_format_idc differs";
  if (!all("bit_depth_luma_minus8", c[kDepth] == 1 ? 2 : 0)) return "bit_depth_luma_minus8 differs";
  if (!all("frame_mbs_only_flag", c[kStructure] == 0 ? 1 : 0)) return "frame_mbs_only_flag differs";
  if (c[kStructure] == 2 && !all("mb_adaptive_frame_field_flag", 1)) return "mb_adaptive_frame_field_flag is not 1";
  if (c[kStructure] == 1 && !any("field_pic_flag", 1)) return "no field picture";
  if (c[kStructure] != 1 && any("field_pic_flag", 1)) return "a field picture in a frame cell";
  if (!all("disable_deblocking_filter_idc", c[kDeblock] == 0 ? 0 : c[kDeblock] == 1 ? 1 : 2))
    return "disable_deblocking_filter_idc differs";
  if (!all("seq_scaling_matrix_present_flag", c[kScaling] == 0 ? 0 : 1)) return "seq_scaling_matrix_present_flag differs";
  // The settings repair turns weighted prediction off with field/frame adaptive macroblocks.
  const int weighted = c[kStructure] == 2 ? 0 : c[kWeighted];
  if (c[kGop] != 0 && !all("weighted_pred_flag", weighted)) return "weighted_pred_flag differs";
  // Slices: first_mb_in_slice 0 starts each coded picture; the others start further slices.
  // Slices start on macroblock rows (pair rows with MBAFF), so the two rows of a field or of an
  // MBAFF frame of this size hold two of the three slices asked for.
  const std::vector<long>& starts = f["first_mb_in_slice"];
  size_t pictures = 0;
  for (long x : starts) pictures += x == 0;
  const size_t per_picture = c[kSlices] == 0 ? 1 : c[kStructure] == 0 ? 3 : 2;
  if (pictures == 0 || starts.size() != pictures * per_picture)
    return std::to_string(starts.size()) + " slices in " + std::to_string(pictures) + " coded pictures";
  const bool has_p = any("slice_type", 0) || any("slice_type", 5);
  const bool has_b = any("slice_type", 1) || any("slice_type", 6);
  if (c[kGop] == 0 && (has_p || has_b)) return "inter slices in an intra-only cell";
  if (c[kGop] == 1 && (!has_p || has_b)) return "an IP cell without P or with B slices";
  if ((c[kGop] == 2 || c[kGop] == 3) && !has_b) return "no B slice";
  return "";
}

// Runs one cell and returns "" or what went wrong.
std::string run_cell(const Cell& c, bool measure_quality = true) {
  EncoderSettings record;
  fill_record(c, &record);
  record.calc_quality = measure_quality ? 1 : 0;
  g_messages.clear();
  const int32_t checked = h264OutVideoChkSettings(resources, &record, 3, 0);
  if (checked != 0 && checked != 4) return "settings check: " + (g_messages.empty() ? std::string("?") : g_messages.front());
  if (checked == 4 && h264OutVideoChkSettings(resources, &record, 3, 0) != 0) return "settings check does not settle";
  CellRun run;
  if (c[kRate] == 3) {
    Multipass mp;
    mp.table.aux_info = multipass_aux;
    mp.table.finish = multipass_finish;
    encode_cell(c, record, 0x900, &mp, &run);
    if (!run.failure.empty()) return "first pass: " + run.failure;
    if (mp.stats.empty()) return "first pass: no statistics";
    mp.stored = true;
    run = CellRun();
    encode_cell(c, record, 0xF00, &mp, &run);
  } else {
    encode_cell(c, record, 0, nullptr, &run);
  }
  if (!run.failure.empty()) return run.failure;
  const bool wide = c[kChroma] == 1, deep = c[kDepth] == 1;
  const std::string pix_fmt = std::string(wide ? "yuv422p" : "yuv420p") + (deep ? "10le" : "");
  const test_util::DecodeResult d = test_util::ffmpeg_decode(run.stream, pix_fmt);
  if (d.status != 0 || !d.log.empty()) return "ffmpeg: status " + std::to_string(d.status) + ": " + d.log;
  const size_t picture_bytes =
      (static_cast<size_t>(kWidth) * kHeight + 2 * static_cast<size_t>(kWidth / 2) * (wide ? kHeight : kHeight / 2)) *
      (deep ? 2 : 1);
  if (d.frames.size() != picture_bytes * kPictures)
    return "decoded " + std::to_string(d.frames.size() / picture_bytes) + " pictures of " + std::to_string(kPictures);
  std::string why = check_headers(c, run.stream);
  if (!why.empty()) return "headers: " + why;
  why = match_reconstruction(run.snapshots, d.frames, wide, deep);
  if (!why.empty()) return why;
  for (size_t i = 0; i < run.recon.size(); ++i) {
    if ((run.preview_flags[i] & kPreviewFilled) != kPreviewFilled) return "no preview of picture " + std::to_string(i);
    ++g_previews_filled;
    if (std::memcmp(run.recon[i].data(), d.frames.data() + picture_bytes * i, picture_bytes) != 0)
      return "preview of picture " + std::to_string(i) + " differs from its decoded picture";
  }
  if (c[kRate] != 0) {
    hrd_check::Stream hs;
    std::string why;
    if (!hrd_check::parse_byte_stream(run.stream, &hs, &why)) return "HRD: " + why;
    const hrd_check::Result r = hrd_check::check(hs);
    if (!r.ok) return "HRD: " + r.failure;
  }
  return "";
}

}  // namespace

// The generated cells cover every value of every axis and every pair of axis values.
TEST(ConformanceMatrix, CellsCoverEveryPair) {
  const std::vector<Cell> cells = pairwise_cells();
  for (int i = 0; i < kAxes; ++i)
    for (int j = i + 1; j < kAxes; ++j)
      for (size_t a = 0; a < kAxisValues[i].values.size(); ++a)
        for (size_t b = 0; b < kAxisValues[j].values.size(); ++b) {
          if (!pair_possible(i, static_cast<int>(a), j, static_cast<int>(b))) continue;
          bool seen = false;
          for (const Cell& c : cells) seen = seen || (c[i] == static_cast<int>(a) && c[j] == static_cast<int>(b));
          EXPECT_TRUE(seen) << kAxisValues[i].name << "=" << kAxisValues[i].values[a] << " with " << kAxisValues[j].name
                            << "=" << kAxisValues[j].values[b];
        }
  for (const Cell& c : cells) EXPECT_TRUE(works(c)) << describe(c);
  EXPECT_EQ(cells, pairwise_cells());  // deterministic
}

TEST(ConformanceMatrix, EveryCellDecodesToTheReconstruction) {
  ENC_AVC_REQUIRE_FFMPEG();
  for (const OutOfMatrix& o : kOutOfMatrix)
    std::printf("out of the matrix: %s %s: %s\n", o.axis, o.value, o.reason);
  for (const char* o : kOutCombinations) std::printf("out of the matrix: %s\n", o);
  std::vector<Cell> cells = pairwise_cells();
  // ENC_AVC_MATRIX_CELL="1,2,0,1,0,1,0,0,0,0" runs that one cell instead (value indices by axis).
  if (const char* one = std::getenv("ENC_AVC_MATRIX_CELL")) {
    Cell c;
    for (const char* p = one; *p; ++p)
      if (*p >= '0' && *p <= '9') c.push_back(*p - '0');
    ASSERT_EQ(c.size(), static_cast<size_t>(kAxes));
    cells = {c};
  }
  std::printf("%zu cells\n", cells.size());
  for (const Cell& c : cells) {
    const std::string failure = run_cell(c);
    EXPECT_EQ(failure, "") << describe(c);
  }
  std::printf("previews filled by the encoder: %d\n", g_previews_filled);
}

// The matrix measures quality so that non-reference pictures are filtered too; that must not
// change the stream. B GOPs at constant QP with deblocking on (where the filter acts), frame and
// field pictures: the same bytes with and without the measurement.
TEST(ConformanceMatrix, QualityMeasurementLeavesTheStreamAlone) {
  const Cell cells[] = {{1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 3, 1, 0, 0, 0, 0, 0, 0, 0}, {1, 4, 0, 1, 1, 1, 0, 0, 0, 0}};
  for (const Cell& c : cells) {
    std::vector<uint8_t> streams[2];
    for (int q = 0; q < 2; ++q) {
      EncoderSettings record;
      fill_record(c, &record);
      record.calc_quality = q;
      g_messages.clear();
      const int32_t checked = h264OutVideoChkSettings(resources, &record, 3, 0);
      ASSERT_TRUE(checked == 0 || checked == 4) << describe(c);
      CellRun run;
      encode_cell(c, record, 0, nullptr, &run);
      ASSERT_EQ(run.failure, "") << describe(c);
      streams[q] = run.stream;
    }
    EXPECT_FALSE(streams[0].empty()) << describe(c);
    EXPECT_EQ(streams[0], streams[1]) << describe(c);
  }
}

// Without quality measurement non-reference pictures are not filtered for the encoder's own use,
// but a picture the host asked a preview of is: every preview of a B GOP with deblocking on
// equals the picture a decoder shows.
TEST(ConformanceMatrix, PreviewsOfNonReferencePicturesAreDeblocked) {
  ENC_AVC_REQUIRE_FFMPEG();
  const Cell cells[] = {{1, 2, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 3, 1, 0, 0, 0, 0, 0, 0, 0}};
  for (const Cell& c : cells) EXPECT_EQ(run_cell(c, false), "") << describe(c);
}

// Deblocking idc 2 differs from idc 0 only at edges between slices: field pictures of one slice
// reconstruct exactly as with idc 0 (whose streams the matrix decodes), and the streams differ
// only in their slice headers' idc. I and P fields, both entropy coders.
TEST(ConformanceMatrix, IdcTwoInOneSliceFieldsReconstructsAsIdcZero) {
  const Cell cells[] = {{0, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {1, 4, 1, 1, 1, 0, 0, 0, 0, 0}};
  for (Cell c : cells) {
    CellRun runs[2];
    for (int k = 0; k < 2; ++k) {
      c[kDeblock] = k == 0 ? 0 : 2;
      EncoderSettings record;
      fill_record(c, &record);
      const int32_t checked = h264OutVideoChkSettings(resources, &record, 3, 0);
      ASSERT_TRUE(checked == 0 || checked == 4) << describe(c);
      encode_cell(c, record, 0, nullptr, &runs[k]);
      ASSERT_EQ(runs[k].failure, "") << describe(c);
    }
    ASSERT_EQ(runs[0].snapshots.size(), runs[1].snapshots.size()) << describe(c);
    ASSERT_FALSE(runs[0].snapshots.empty());
    for (size_t i = 0; i < runs[0].snapshots.size(); ++i)
      EXPECT_EQ(runs[0].snapshots[i].planes, runs[1].snapshots[i].planes) << describe(c) << ", picture " << i;
    EXPECT_NE(runs[0].stream, runs[1].stream) << describe(c);
  }
}
