/*
 * Gives every macroblock its own QP and, on a separate path, rates how much fine detail a picture
 * holds. aq_fill_qp_map drives the first: a measuring pass stores three words per macroblock in
 * map->measures, combine folds them into one activity each in the same array, and aq_assign_mb_qps
 * turns activity relative to the mean into a quantiser scale and back into a QP in map->qp. These
 * steps depend on their order because they share that array. The detail ratio touches neither
 * array; it transforms the luma in 8x8 blocks and compares median energies of middle and high
 * frequencies.
 */
#include "pipeline/adaptive_quant.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/aligned_alloc.h"
#include "kernels/copy.h"
#include "kernels/cpu.h"
#include "kernels/dct8x8.h"
#include "kernels/metrics.h"
#include "kernels/tq.h"

namespace {

struct AqGeometry {
  int32_t cols;
  int32_t rows;
  int32_t mbs;
  intptr_t stride;  // samples between lines of the picture (doubled for a field)
};

// A field has half the macroblock rows and twice the line distance: 120x68 with stride 1920
// becomes 120x34 with stride 3840. The plane pointer must therefore already point at the field's
// own first line. mbs is computed last so that it counts the halved rows.
AqGeometry geometry_of(const AqMap* map, const CodingPicture* picture) {
  AqGeometry g{map->width_mbs, map->height_mbs, 0, map->luma_stride};
  if ((picture->flags & kPicFrame) == 0) {
    g.rows /= 2;
    g.stride *= 2;
  }
  g.mbs = g.cols * g.rows;
  return g;
}

int32_t clampi(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct Strength {
  bool luma, contrast, complexity;
  bool luma_inv, contrast_inv, complexity_inv;
  double fl, fc, fx;
};

// The sign selects inversion and the magnitude is a percentage: -50 gives an inverted measure of
// strength 0.5.
Strength strength_of(const int32_t s[3]) {
  Strength r{};
  r.luma = s[0] != 0;
  r.contrast = s[1] != 0;
  r.complexity = s[2] != 0;
  r.luma_inv = s[0] < 0;
  r.contrast_inv = s[1] < 0;
  r.complexity_inv = s[2] < 0;
  r.fl = std::abs(static_cast<double>(s[0])) / 100.0;
  r.fc = std::abs(static_cast<double>(s[1])) / 100.0;
  r.fx = std::abs(static_cast<double>(s[2])) / 100.0;
  return r;
}

// Combines the stored measures into activities (written over the first words of the array) and
// returns the picture's mean activity. An inverted measure m counts as inv_max / (m + 1).
int32_t combine(AqMap* map, int32_t mbs, const Strength& st, int32_t inv_max, bool clamp_inv,
                bool average, float* fmax_out) {
  // fsum divides below, so at least one strength must be nonzero; aq_fill_qp_map returns early
  // otherwise. With luma alone at strength 100, a measure of 80 gives a = 1.0 and a stored
  // activity of 1024.
  const double fmax = std::fmax(st.fl, std::fmax(st.fc, st.fx));
  const double fsum = st.fl + st.fc + st.fx;
  const double wl = st.fl / 80.0, wc = st.fc / 80.0, wx = st.fx / 80.0;
  auto value = [&](int32_t m, bool inverted) -> double {
    if (!inverted) return m;
    // The +1 keeps a zero measure from dividing by zero. With inv_max 512, a measure of 3 counts
    // as 128, while 0 gives 512, which the clamp brings down to 255.
    int64_t v = inv_max / (int64_t{m} + 1);
    if (clamp_inv) v = v < 0 ? 0 : (v > 255 ? 255 : v);
    return static_cast<double>(v);
  };
  double total = 0.0;
  for (int32_t i = 0; i < mbs; ++i) {
    const int32_t* m = map->measures + 3 * i;
    double a = 0.0;
    if (st.luma) a += value(m[0], st.luma_inv) * wl;
    if (st.contrast) a += value(m[1], st.contrast_inv) * wc;
    if (st.complexity) a += value(m[2], st.complexity_inv) * wx;
    total += a;
    // Writing in place works because word i is stored only after words 3i to 3i+2 have been read,
    // and the next read starts at 3i+3. Walking the macroblocks backwards would destroy unread
    // measures.
    map->measures[i] = static_cast<int32_t>(a * (fmax / fsum) * 1024.0);
  }
  *fmax_out = static_cast<float>(fmax);
  // The mean is held between 512 and 1536 times fmax, so a nearly flat picture cannot make the
  // divisor in aq_assign_mb_qps tiny. Without averaging, the lower bound itself serves as a fixed
  // mean.
  const int64_t m512 = static_cast<int64_t>(512.0 * fmax);
  if (!average) return static_cast<int32_t>(m512);
  int64_t mean = static_cast<int64_t>(total * 80.0 / mbs) * m512 / 16;
  if (mean < m512) mean = m512;
  if (mean > 3 * m512) mean = 3 * m512;
  return static_cast<int32_t>(mean);
}

// How the measures of a sample depth are scaled: the cap of contrast and complexity, the values
// below which they are halved (each threshold once), and the cap of the luma measure.
struct ActivityScale {
  int32_t max;
  int32_t contrast_halve[2];
  int32_t complexity_halve[4];
  int32_t luma_max;
};

// Luma, contrast and complexity measures of every macroblock of the plane. `quadrants` gives the
// activities of the four 8x8 quadrants of a copied 16x16 block.
template <typename T, typename CopyTable, typename SadTable, typename Quadrants>
void measure_blocks(AqMap* map, const T* plane, const AqGeometry& g, const Strength& st,
                    const ActivityScale& sc, const CopyTable* copy, const SadTable* sad,
                    Quadrants quadrants) {
  alignas(64) T block[256];
  // The sum of absolute differences against zeros is the plain sum of the samples, which lets the
  // SAD kernel compute the mean.
  alignas(64) static const T zero[256] = {};
  for (int32_t y = 0; y < g.rows; ++y) {
    for (int32_t x = 0; x < g.cols; ++x) {
      const T* src = plane + static_cast<intptr_t>(y) * 16 * g.stride + x * 16;
      int32_t* m = map->measures + 3 * (y * g.cols + x);
      m[0] = m[1] = m[2] = 0;
      if (st.contrast || st.complexity)
        copy->width[kBlockW16].strided(block, src, 16, static_cast<int32_t>(g.stride), 16);
      int32_t mean = 0;
      if (st.contrast) {
        uint32_t sum = 0;
        T lo = std::numeric_limits<T>::max(), hi = 0;
        for (int k = 0; k < 256; ++k) {
          sum += block[k];
          if (block[k] < lo) lo = block[k];
          if (block[k] > hi) hi = block[k];
        }
        mean = static_cast<int32_t>((sum + 128) >> 8);
        int32_t contrast = (hi - lo) * 3 / 2;
        if (contrast > sc.max) contrast = sc.max;
        // The thresholds must ascend: a value halved once is also below the later ones and is
        // halved again. At 8 bits a contrast of 5 becomes 2 and then 1, while 10 is only halved to
        // 5.
        for (const int32_t t : sc.contrast_halve)
          if (contrast < t) contrast /= 2;
        m[1] = contrast;
      }
      if (st.complexity) {
        uint64_t q[4];
        quadrants(block, q);
        // These are the top, left, right and bottom halves. The normal measure takes the quietest
        // half, so a block with one flat half counts as smooth; the inverted one takes the
        // busiest. Quadrants 0, 0, 1600, 1600 give a minimum of 0, but a maximum of 3200, which
        // shifts to 25.
        const uint64_t ab = q[0] + q[1], ac = q[0] + q[2], bd = q[1] + q[3], cd = q[2] + q[3];
        const uint64_t max = static_cast<uint64_t>(sc.max);
        if (!st.complexity_inv) {
          uint64_t v = ab;
          if (ac < v) v = ac;
          if (bd < v) v = bd;
          if (cd < v) v = cd;
          v >>= 4;
          if (v > max) {
            v = max;
          } else {
            for (const int32_t t : sc.complexity_halve)
              if (v < static_cast<uint64_t>(t)) v /= 2;
          }
          m[2] = static_cast<int32_t>(v);
        } else {
          uint64_t v = ab;
          if (ac > v) v = ac;
          if (bd > v) v = bd;
          if (cd > v) v = cd;
          v >>= 7;
          m[2] = static_cast<int32_t>(v > max ? max : v);
        }
      }
      if (st.luma) {
        // The contrast loop has already produced the mean if it ran. Otherwise the sum comes from
        // the packed copy when complexity needed one, or straight from the source, since no copy
        // was made.
        if (!st.contrast) {
          const uint32_t sum = st.complexity
                                   ? sad->width[kBlockW16].packed(block, zero)
                                   : sad->width[kBlockW16].strided(
                                         src, zero, static_cast<int32_t>(g.stride), 16, 16);
          mean = static_cast<int32_t>((sum + 128) >> 8);
        }
        // At 8 bits this stretches means of 22 to 226 over 0 to 255; a mean of 128 gives 132.
        m[0] = clampi((5 * mean - 110) / 4, 0, sc.luma_max);
      }
    }
  }
  // MMX registers alias the x87 stack, so the state is cleared before later floating-point work.
  cpu_emms();
}

void measure_activity(AqMap* map, const CodingPicture* picture, const AqGeometry& g,
                      const Strength& st) {
  static constexpr ActivityScale kScale{255, {6, 12}, {15, 25, 35, 45}, 255};
  const CoefActivityFn activity = g_coef_activity_fn.load(std::memory_order_relaxed);
  measure_blocks(map, picture->plane_y, g, st, kScale, g_copy.load(std::memory_order_relaxed),
                 g_sad.load(std::memory_order_relaxed),
                 [activity](const uint8_t* block, uint64_t q[4]) {
                   q[0] = activity(block);
                   q[1] = activity(block + 8);
                   q[2] = activity(block + 128);
                   q[3] = activity(block + 136);
                 });
}

// Above 8 bits a quadrant's activity is its 8x8 transform's coefficient magnitudes weighted by
// their frequency.
void measure_activity_hbd(AqMap* map, const CodingPicture* picture, const AqGeometry& g,
                          const Strength& st) {
  const int32_t depth = clampi(map->params->BitDepthLuma, 8, 14);
  const int32_t max = (1 << depth) - 1;
  const ActivityScale scale{max, {24, 48}, {60, 100, 140, 188}, 1023};
  const Dct8x8FwdHbdFn dct = g_dct8x8_fwd_hbd_fn.load(std::memory_order_relaxed);
  alignas(64) int16_t coef[64];
  measure_blocks(map, picture->plane_y16, g, st, scale,
                 g_copy_hbd.load(std::memory_order_relaxed),
                 g_sad_hbd.load(std::memory_order_relaxed),
                 [&](const uint16_t* block, uint64_t q[4]) {
                   static constexpr int kQuadrant[4] = {0, 8, 128, 136};
                   for (int k = 0; k < 4; ++k) {
                     dct(block + kQuadrant[k], coef, 16, static_cast<uint16_t>(max));
                     uint64_t s = 0;
                     for (int u = 0; u < 8; ++u) {
                       // The weight u + v is 0 for the DC coefficient, so brightness adds nothing
                       // and a flat quadrant scores 0. A coefficient of -10 at u = v = 1 adds 20.
                       for (int v = 0; v < 8; ++v)
                         s += static_cast<uint64_t>(std::abs(coef[8 * u + v])) * (u + v);
                     }
                     q[k] = s;
                   }
                 });
}

template <typename T>
int32_t detail_ratio(AqMap* map, const CodingPicture* picture, const T* plane, int32_t max) {
  AqGeometry g = geometry_of(map, picture);
  const bool field = (picture->flags & kPicFrame) == 0;
  uint64_t energy[64] = {};
  alignas(64) T block[64];
  alignas(64) int16_t coef[64];
  for (int32_t by = 0; by < g.rows * 2; ++by) {
    for (int32_t bx = 0; bx < g.cols * 2; ++bx) {
      const T* src = plane + static_cast<intptr_t>(by) * 8 * g.stride + bx * 8;
      if constexpr (sizeof(T) == 1) {
        g_copy.load(std::memory_order_relaxed)
            ->width[kBlockW8]
            .strided(block, src, 8, static_cast<int32_t>(g.stride), 8);
        g_dct8x8_fwd_fn.load(std::memory_order_relaxed)(block, coef, 8);
      } else {
        g_copy_hbd.load(std::memory_order_relaxed)
            ->width[kBlockW8]
            .strided(block, src, 8, static_cast<int32_t>(g.stride), 8);
        g_dct8x8_fwd_hbd_fn.load(std::memory_order_relaxed)(block, coef, 8,
                                                            static_cast<uint16_t>(max));
      }
      for (int k = 0; k < 64; ++k) {
        const int32_t c = coef[k];
        energy[k] += static_cast<uint64_t>(static_cast<int64_t>(c) * c);
      }
    }
  }
  cpu_emms();
  const ScanPos* scan = field ? tq_scan8x8_field : tq_scan8x8_zigzag;
  uint64_t low[7], high[54];
  // The first three scan positions, DC included, are left out because they carry overall
  // brightness and slow gradients. The next 7 form the low band and the remaining 54 the high
  // band.
  for (int k = 3; k <= 9; ++k) low[k - 3] = energy[8 * scan[k].x + scan[k].y];
  for (int k = 10; k <= 63; ++k) high[k - 10] = energy[8 * scan[k].x + scan[k].y];
  auto sort = [](uint64_t* v, int n) {
    for (int i = 1; i < n; ++i) {
      const uint64_t x = v[i];
      int j = i - 1;
      while (j >= 0 && v[j] > x) {
        v[j + 1] = v[j];
        --j;
      }
      v[j + 1] = x;
    }
  };
  sort(low, 7);
  sort(high, 54);
  // Medians keep one dominant frequency from deciding the result. The sorts above are required for
  // these indexes to be medians; of the 54 high values, the upper middle one is taken.
  const uint64_t L = low[7 / 2];
  const uint64_t H = high[54 / 2];
  // Beyond this bound 400 * H + 1 would wrap. The +1 terms below avoid dividing by zero, so a flat
  // picture yields 1, not 0; H = 1000 with L = 9999 yields 40.
  if (H > (UINT64_MAX - 1) / 400) return 100;
  const uint64_t ratio = (400 * H + 1) / (L == UINT64_MAX ? L : L + 1);
  return ratio > 100 ? 100 : static_cast<int32_t>(ratio);
}

}  // namespace

// The scale doubles every 6 QP: 12 gives 0.85 and 18 gives 1.7. aq_qscale_to_qp is the inverse and
// needs a positive argument.
float aq_qp_to_qscale(double qp) {
  return static_cast<float>(0.85 * std::pow(2.0, (qp - 12.0) / 6.0));
}

float aq_qscale_to_qp(double q) { return static_cast<float>(12.0 + 6.0 * std::log2(q / 0.85)); }

// Comparing instead of subtracting keeps the sign right: 1 minus 4294967295 would wrap to 2.
int aq_compare_u32(const void* a, const void* b) {
  const uint32_t x = *static_cast<const uint32_t*>(a);
  const uint32_t y = *static_cast<const uint32_t*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int32_t aq_create_map(AqMap* map, const EncoderParams* params, int32_t width_mbs,
                      int32_t height_mbs, int32_t luma_stride) {
  // Clearing first leaves both pointers null on every early failure. params is kept as a pointer,
  // so it must outlive the map.
  std::memset(map, 0, sizeof(*map));
  if (width_mbs <= 0 || height_mbs <= 0 || luma_stride < width_mbs * 16) return -1;
  const size_t mbs = static_cast<size_t>(width_mbs) * static_cast<size_t>(height_mbs);
  map->qp = static_cast<uint8_t*>(mem_alloc_aligned(mbs));
  map->measures = static_cast<int32_t*>(mem_alloc_aligned(3 * mbs * sizeof(int32_t)));
  if (map->qp == nullptr || map->measures == nullptr) {
    aq_destroy_map(map);
    return -1;
  }
  map->params = params;
  map->width_mbs = width_mbs;
  map->height_mbs = height_mbs;
  map->luma_stride = luma_stride;
  return 0;
}

void aq_destroy_map(AqMap* map) {
  mem_free_aligned(map->qp);
  mem_free_aligned(map->measures);
  map->qp = nullptr;
  map->measures = nullptr;
}

// Activity 0 lands at base, and rising activity raises the scale linearly. With type 1, QP 26 and
// fmax 1.0, k is 0.225: activity 0 gives QP 13 and activity equal to the mean gives 32, if no
// limit intervenes. A type outside 0 to 3 uses row 1 of the tables.
void aq_assign_mb_qps(AqMap* map, int32_t n, int32_t qp, int32_t mean_activity, float fmax,
                      int32_t type) {
  const int32_t t = type >= 0 && type <= 3 ? type : 1;
  const int32_t qmin = map->params->QuantMin;
  const int32_t qmax = map->params->QuantMax;
  const float qs = aq_qp_to_qscale(qp);
  const float lowest = aq_qp_to_qscale(qmin > kAqLowestQp[t] ? qmin : kAqLowestQp[t]);
  float highest = aq_qp_to_qscale(qmax < 51 ? qmax : 51);
  // The lower limit wins a conflict: QuantMax 5 against a floor of 7 leaves QP 7 everywhere.
  if (highest < lowest) highest = lowest;
  const float k = (1.5f - fmax) * kAqStrengthFactor[t];
  auto clamp = [&](float v, float fallback) {
    // At fmax 1.5, k is 0 and the slope infinite, so an activity of 0 multiplies to NaN. It then
    // falls back to base rather than reaching the integer conversion.
    if (std::isnan(v)) return fallback;
    return v < lowest ? lowest : (v > highest ? highest : v);
  };
  const float base = clamp(k * qs, lowest);
  const float slope = qs * 0.384f / (static_cast<float>(mean_activity) * k);
  for (int32_t i = 0; i < n; ++i) {
    const float q = clamp(static_cast<float>(map->measures[i]) * slope + base, base);
    map->qp[i] =
        static_cast<uint8_t>(clampi(static_cast<int32_t>(aq_qscale_to_qp(q) + 0.5f), 0, 51));
  }
}

void aq_fill_qp_map(AqMap* map, const CodingPicture* picture, int32_t qp,
                    const int32_t strengths[3]) {
  const AqGeometry g = geometry_of(map, picture);
  qp = clampi(qp, 0, 51);
  if (g.mbs <= 0) return;
  // The uniform fill is the final result when all strengths are 0.
  std::memset(map->qp, qp, static_cast<size_t>(g.mbs));
  if (strengths[0] == 0 && strengths[1] == 0 && strengths[2] == 0) return;
  const Strength st = strength_of(strengths);
  const bool hbd = map->params->BitDepthLuma > 8;
  float fmax = 0.0f;
  int32_t mean;
  if (!hbd) {
    measure_activity(map, picture, g, st);
    mean = combine(map, g.mbs, st, 512, true, true, &fmax);
  } else {
    measure_activity_hbd(map, picture, g, st);
    const int32_t max = (1 << clampi(map->params->BitDepthLuma, 8, 14)) - 1;
    // Above 8 bits inverted measures use the sample maximum unclamped, and the mean is the fixed
    // 512 * fmax, so a macroblock's QP does not depend on the rest of the picture.
    mean = combine(map, g.mbs, st, max, false, false, &fmax);
  }
  aq_assign_mb_qps(map, g.mbs, qp, mean, fmax, picture->type);
}

void aq_measure_detail_ratio(AqMap* map, CodingPicture* picture, int32_t fgo_strength) {
  picture->detail_ratio = fgo_strength == 0 ? 0 : detail_ratio(map, picture, picture->plane_y, 255);
}

void aq_measure_detail_ratio_hbd(AqMap* map, CodingPicture* picture, int32_t fgo_strength) {
  const int32_t max = (1 << clampi(map->params->BitDepthLuma, 8, 14)) - 1;
  picture->detail_ratio =
      fgo_strength == 0 ? 0 : detail_ratio(map, picture, picture->plane_y16, max);
}
