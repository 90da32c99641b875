// Reference store: the lists it builds for frames, fields and MBAFF frames equal the initial
// lists a decoder derives (H.264 8.2.4) from the sliding-window marking (8.2.5.3), computed here
// by a model of those rules; plus marking, ConstrainedME and border padding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "analysis/analysis_context.h"
#include "common/encoder_params.h"
#include "common/parameter_sets.h"
#include "common/plane_geometry.h"
#include "kernels/dispatch.h"
#include "pipeline/ref_store.h"

namespace {

// One picture in coding order.
struct Pic {
  PictureType type;
  // Decides both the kPicReference flag and whether the model marks the picture, so store and
  // model work from the same set of references.
  bool ref;
  int display;  // frame index in display order
};

// Coding order of a GOP pattern: anchors every (b + 1) frames, the B frames between two anchors
// after the later one; with `pyramid` the middle B of each group is a reference coded first.
std::vector<Pic> gop(int frames, int b, bool pyramid, bool b_ref = false) {
  // With frames = 16, b = 3 and `pyramid`, the display indices come out as 0, 4, 2, 1, 3, 8, 6, 5,
  // 7, 12, 10, 9, 11. Frames after the last anchor, here 13 to 15, are left out because no later
  // anchor closes their group.
  std::vector<Pic> out;
  out.push_back({kPictureI, true, 0});
  for (int a = b + 1; a < frames; a += b + 1) {
    out.push_back({kPictureP, true, a});
    const int first = a - b;
    // A group with a single B has no middle to code first and takes the other branch. When this
    // branch is taken, `b_ref` has no effect.
    if (pyramid && b >= 2) {
      const int mid = first + (b - 1) / 2;
      out.push_back({kPictureBR, true, mid});
      for (int d = first; d < a; ++d)
        if (d != mid) out.push_back({kPictureB, false, d});
    } else {
      for (int d = first; d < a; ++d)
        out.push_back({b_ref ? kPictureBR : kPictureB, b_ref, d});
    }
  }
  return out;
}

// The decoder's view of one stored frame: frame_num and which fields are short-term references.
struct ModelFrame {
  // Counts up by one per reference frame in these tests, so sorting on it needs no handling of
  // wrap-around.
  int frame_num;
  // Both entries are filled as soon as the first field is marked, so a value here counts only when
  // `ref` is set for the same parity.
  int poc[2];  // top, bottom
  bool ref[2];
  int coded;   // coding index, for the sliding window's oldest
};

struct ModelField {
  int poc;
  int parity;  // 0 top, 1 bottom
};

// Holds the reference frames in the order they were marked. The tests ask for a picture's lists
// first and mark it afterwards, so a picture does not turn up in its own lists. A first field is
// marked before the second one asks, which lets the second refer to it.
class Model {
 public:
  explicit Model(int num_ref) : num_ref_(num_ref) {}
  void idr() { dpb_.clear(); }
  // Marks a decoded reference picture (frame: both fields) with the sliding window first.
  void mark(int frame_num, const int poc[2], int parity, bool second_field, int coded) {
    // Only a frame or a first field opens an entry and may push an old one out. The second field
    // joins the entry of its first field, so a pair takes one place in the window.
    if (!second_field) {
      int frames = 0;
      for (const ModelFrame& f : dpb_) frames += (f.ref[0] || f.ref[1]) ? 1 : 0;
      // Making room before adding keeps at most num_ref_ frames. With num_ref_ = 2 and coding
      // indices 0 and 1 stored, marking index 2 drops index 0. num_ref_ must be at least 1, or the
      // erase below would be given end() of an empty vector.
      if (frames >= num_ref_) {
        auto oldest = std::min_element(dpb_.begin(), dpb_.end(),
                                       [](const ModelFrame& a, const ModelFrame& b) {
                                         return a.coded < b.coded;
                                       });
        dpb_.erase(oldest);
      }
      // Parity 2 stands for a whole frame and passes both comparisons, giving {true, true}; parity
      // 0 gives {true, false} and parity 1 gives {false, true}.
      ModelFrame f{frame_num, {poc[0], poc[1]}, {parity != 1, parity != 0}, coded};
      dpb_.push_back(f);
    } else {
      // Relies on the first field of the same frame being the last picture marked, since back() is
      // taken as its entry.
      dpb_.back().ref[parity] = true;
      dpb_.back().poc[parity] = poc[parity];
    }
  }
  // Frame lists (8.2.4.2.1, 8.2.4.2.3), by frame POC.
  void frame_lists(PictureType t, int cur_poc, std::vector<int>* l0, std::vector<int>* l1) const {
    l0->clear();
    l1->clear();
    std::vector<const ModelFrame*> fs;
    // A frame with only one marked field cannot serve a frame picture and is skipped here, while
    // field_lists accepts it.
    for (const ModelFrame& f : dpb_)
      if (f.ref[0] && f.ref[1]) fs.push_back(&f);
    auto poc = [](const ModelFrame* f) { return std::min(f->poc[0], f->poc[1]); };
    if (t == kPictureP) {
      std::sort(fs.begin(), fs.end(), [](auto a, auto b) { return a->frame_num > b->frame_num; });
      for (auto f : fs) l0->push_back(poc(f));
      return;
    }
    std::vector<int> before, after;
    // With stored POCs 0, 8, 16, 24 and a current POC of 12, `before` ends up as 8, 0 and `after`
    // as 16, 24. So l0 is 8, 0, 16, 24 and l1 is 16, 24, 8, 0.
    for (auto f : fs) (poc(f) < cur_poc ? before : after).push_back(poc(f));
    // Sorting through reverse iterators leaves the vector in descending order, nearest past
    // picture first.
    std::sort(before.rbegin(), before.rend());
    std::sort(after.begin(), after.end());
    *l0 = before;
    l0->insert(l0->end(), after.begin(), after.end());
    *l1 = after;
    l1->insert(l1->end(), before.begin(), before.end());
    // The lists coincide when the references lie on one side of the current picture. With POCs 0
    // and 8 stored and 12 current, both are 8, 0, and the swap turns l1 into 0, 8.
    if (l1->size() > 1 && *l1 == *l0) std::swap((*l1)[0], (*l1)[1]);
  }
  // Field lists (8.2.4.2.2, 8.2.4.2.4, 8.2.4.2.5); `frame_num` and POC of the current field.
  void field_lists(PictureType t, int cur_poc, int parity, std::vector<int>* l0,
                   std::vector<int>* l1) const {
    l0->clear();
    l1->clear();
    std::vector<const ModelFrame*> fs;
    for (const ModelFrame& f : dpb_)
      if (f.ref[0] || f.ref[1]) fs.push_back(&f);
    // Ranks a frame by its marked fields only, so a field that cannot be referenced yet has no
    // say. The large start value does not survive, because `fs` holds only frames with at least
    // one mark.
    auto fpoc = [](const ModelFrame* f) {
      int p = 1 << 30;
      for (int k = 0; k < 2; ++k)
        if (f->ref[k]) p = std::min(p, f->poc[k]);
      return p;
    };
    // Takes fields in turn, beginning with the current parity, and passes over missing ones
    // without leaving a gap. Take a bottom field whose own top field T2 is marked, with frames 1
    // and 0 complete: `same` is B1, B0 and `other` is T2, T1, T0, so the result is B1, T2, B0, T1,
    // T0.
    auto alternate = [&](const std::vector<const ModelFrame*>& order, std::vector<int>* out) {
      std::vector<int> same, other;
      for (auto f : order) {
        if (f->ref[parity]) same.push_back(f->poc[parity]);
        if (f->ref[1 - parity]) other.push_back(f->poc[1 - parity]);
      }
      size_t i = 0, j = 0;
      while (i < same.size() || j < other.size()) {
        if (i < same.size()) out->push_back(same[i++]);
        if (j < other.size()) out->push_back(other[j++]);
      }
    };
    if (t == kPictureP) {
      std::sort(fs.begin(), fs.end(), [](auto a, auto b) { return a->frame_num > b->frame_num; });
      alternate(fs, l0);
      return;
    }
    std::vector<const ModelFrame*> before, after;
    // The second field of a reference B finds its own first field here. At display 2 the POCs are
    // 8 and 9, so the half-coded frame ranks as 8, falls into `before` and comes first in it.
    for (auto f : fs) (fpoc(f) <= cur_poc ? before : after).push_back(f);
    std::sort(before.begin(), before.end(), [&](auto a, auto b) { return fpoc(a) > fpoc(b); });
    std::sort(after.begin(), after.end(), [&](auto a, auto b) { return fpoc(a) < fpoc(b); });
    std::vector<const ModelFrame*> o0 = before, o1 = after;
    o0.insert(o0.end(), after.begin(), after.end());
    o1.insert(o1.end(), before.begin(), before.end());
    alternate(o0, l0);
    alternate(o1, l1);
    // The comparison is made on the finished field lists, not on the frame orders. With one
    // complete frame stored, both lists hold its two fields, and after the swap l1 starts with the
    // opposite parity.
    if (l1->size() > 1 && *l1 == *l0) std::swap((*l1)[0], (*l1)[1]);
  }

 private:
  int num_ref_;
  std::vector<ModelFrame> dpb_;
};

// A small store: 32x32 luma, 4:2:0, 8 bits.
struct Fixture {
  EncoderParams params{};
  SeqParameterSet sps{};
  PicParameterSet pps{};
  PlaneGeometry luma{}, chroma{}, mbg{};
  // Receives the addresses of the members above, so a copied Fixture would still point into the
  // original.
  AnalysisContext analysis{};
  RefPictureStore store{};

  Fixture(int num_ref, int interlace, bool top_first = true, int constrained_me = 0) {
    eng_install_kernels(0);
    params.ChromaFormat = 1;
    params.BitDepthLuma = params.BitDepthChroma = 8;
    params.InterlaceMode = interlace;
    params.TopFieldFirst = top_first ? 1 : 0;
    params.ConstrainedME = constrained_me;
    params.AuxFormatIdc = -1;
    sps.num_ref_frames = num_ref;
    // The border is `b` columns at each side but 2 * b lines above and below. For luma, 32, 32, 32
    // gives a stride of 96 and (32 + 128) * 96 = 15360 padded samples.
    auto geo = [](PlaneGeometry* g, uint32_t w, uint32_t h, uint32_t b) {
      *g = PlaneGeometry{w, h, b, w + 2 * b, w * h, (h + 4 * b) * (w + 2 * b)};
    };
    geo(&luma, 32, 32, 32);
    geo(&chroma, 16, 16, 16);
    // In macroblocks: 32 / 16 = 2 each way, 4 in total, with no border.
    mbg = PlaneGeometry{2, 2, 0, 2, 4, 0};
    analysis.params = &params;
    analysis.sps = &sps;
    analysis.pps = &pps;
    analysis.luma_geometry = &luma;
    analysis.chroma_geometry = &chroma;
    analysis.mb_geometry = &mbg;
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and gtest does
    // not allow that in a constructor.
    EXPECT_TRUE(ref_create_store(&store, &analysis));
  }
  // Runs also when an ASSERT leaves the test early, so the store is released on that path too.
  ~Fixture() { ref_free_store(&store); }
};

// Identifies references by POC. This works in the list tests because each stored frame has its own
// value, 4 * display, and a second field adds 1.
std::vector<int> pocs(const CodingPicture& p, int list) {
  std::vector<int> v;
  for (int i = 0; i < p.list_counts[list]; ++i) v.push_back(p.ref_lists[list].views[i]->poc);
  return v;
}

// If the store's list is longer than the model's, the whole model list comes back and the
// comparison fails on length, so surplus entries are not hidden.
std::vector<int> prefix(const std::vector<int>& v, size_t n) {
  return std::vector<int>(v.begin(), v.begin() + std::min(n, v.size()));
}

struct Case {
  const char* name;
  int num_ref;
  int b;
  bool pyramid;
  bool b_ref;
};

// With one reference in an IBBP pattern, each P pushes out the earlier anchor before the B
// pictures are coded. In frame coding the B at display 1 therefore has only POC 12 in both model
// lists.
const Case kFrameCases[] = {
    {"IPPP ref 1", 1, 0, false, false},  {"IPPP ref 3", 3, 0, false, false},
    {"IBBP ref 2", 2, 2, false, false},  {"IBBBP ref 4", 4, 3, false, false},
    {"IBBP ref 1", 1, 2, false, false},  {"pyramid ref 3", 3, 3, true, false},
    {"IBP ref B ref 4", 4, 1, false, true},
};

}  // namespace

// Frame pictures (and the field lists of MBAFF frames) against the model.
TEST(RefLists, FramesAndMbaffEqualTheDecoderInitialisation) {
  for (const Case& c : kFrameCases) {
    for (int mbaff = 0; mbaff < 2; ++mbaff) {
      SCOPED_TRACE(std::string(c.name) + (mbaff ? " MBAFF" : ""));
      // A new store and model for each case and mode, so no marks carry over from the previous
      // run.
      Fixture fx(c.num_ref, mbaff ? 2 : 0);
      Model model(c.num_ref);
      const std::vector<Pic> order = gop(16, c.b, c.pyramid, c.b_ref);
      int frame_num = 0;
      for (size_t k = 0; k < order.size(); ++k) {
        const Pic& pc = order[k];
        CodingPicture pic{};
        pic.type = pc.type;
        pic.flags = kPicFrame | (pc.ref ? uint32_t(kPicReference) : 0u) | (k == 0 ? uint32_t(kPicIdr) : 0u);
        pic.poc = 4 * pc.display;
        pic.frame_num = uint32_t(frame_num);
        if (k == 0) model.idr();
        PictureView* v = ref_begin_picture(&fx.store, pic.flags);
        ASSERT_NE(v, nullptr);
        ref_prepare_lists(&fx.store, v, &pic);
        if (pc.type != kPictureI) {
          std::vector<int> l0, l1;
          model.frame_lists(pc.type, pic.poc, &l0, &l1);
          const bool b = pc.type != kPictureP;
          const std::vector<int> s0 = pocs(pic, 0), s1 = pocs(pic, 1);
          if (!b) {
            // P pictures of a stream with reference B pictures have their list reordered by the
            // slice header; the others must match as they are.
            if (!c.b_ref && !c.pyramid) {
              EXPECT_EQ(s0, l0) << "picture " << k;
            }
            EXPECT_EQ(s0.size(), l0.size());
          } else {
            // An empty list would equal an empty prefix, so it is ruled out first. List 0 may stop
            // short of the model's, but list 1 has to match in full.
            EXPECT_FALSE(s0.empty());
            EXPECT_EQ(s0, prefix(l0, s0.size())) << "picture " << k;
            EXPECT_EQ(s1, l1) << "picture " << k;
          }
          if (mbaff) {
            for (int l = 0; l < 2; ++l) {
              const std::vector<int> fl = pocs(pic, l);
              // Fatal, so that the loop below reads only entries that the count covers.
              ASSERT_EQ(pic.list_counts[2 + l], 2 * int(fl.size()));
              for (size_t i = 0; i < fl.size(); ++i) {
                PictureView* f = pic.ref_lists[l].views[i];
                // Frame entry i becomes field entries 2 * i and 2 * i + 1, so frame 1 fills places
                // 2 and 3. Lists 2 and 3 put the top field first and lists 4 and 5 the bottom
                // field, the same-parity-first order that field macroblocks use.
                EXPECT_EQ(pic.ref_lists[2 + l].views[2 * i], f->buffer->top_view);
                EXPECT_EQ(pic.ref_lists[2 + l].views[2 * i + 1], f->buffer->bottom_view);
                EXPECT_EQ(pic.ref_lists[4 + l].views[2 * i], f->buffer->bottom_view);
                EXPECT_EQ(pic.ref_lists[4 + l].views[2 * i + 1], f->buffer->top_view);
              }
            }
          }
        }
        ref_finish_picture(&fx.store, v);
        if (pc.ref) {
          // Equal POCs for both fields make the model's minimum of the two give back the POC of
          // the frame.
          const int poc2[2] = {pic.poc, pic.poc};
          model.mark(frame_num, poc2, 2, false, int(k));
          // Non-reference pictures leave the count alone, so successive references differ by
          // exactly one.
          ++frame_num;
        }
        EXPECT_LE(fx.store.frames, c.num_ref);
      }
    }
  }
}

// Field pictures, top or bottom field first, against the model.
TEST(RefLists, FieldsEqualTheDecoderInitialisation) {
  for (const Case& c : kFrameCases) {
    for (int top_first = 0; top_first < 2; ++top_first) {
      SCOPED_TRACE(std::string(c.name) + (top_first ? " top first" : " bottom first"));
      Fixture fx(c.num_ref, 1, top_first != 0);
      Model model(c.num_ref);
      const std::vector<Pic> order = gop(12, c.b, c.pyramid, c.b_ref);
      int frame_num = 0;
      for (size_t k = 0; k < order.size(); ++k) {
        const Pic& pc = order[k];
        const int first_parity = top_first ? 0 : 1;
        int poc[2];
        // The field coded first gets the lower POC. At display 3 with the bottom field first,
        // poc[1] is 12 and poc[0] is 13.
        poc[first_parity] = 4 * pc.display;
        poc[1 - first_parity] = 4 * pc.display + 1;
        for (int fld = 0; fld < 2; ++fld) {
          const int parity = fld == 0 ? first_parity : 1 - first_parity;
          CodingPicture pic{};
          // The second field of an I picture is a P field.
          pic.type = (pc.type == kPictureI && fld == 1) ? kPictureP : pc.type;
          // Only the first field of the opening picture carries the IDR flag. An IDR clears the
          // marks when it begins, which would take away the one field the second could refer to.
          pic.flags = (parity ? uint32_t(kPicBottomField) : uint32_t(kPicTopField)) |
                      (fld == 0 ? uint32_t(kPicFirstField) : 0u) |
                      (pc.ref ? uint32_t(kPicReference) : 0u) |
                      (k == 0 && fld == 0 ? uint32_t(kPicIdr) : 0u);
          pic.poc = poc[parity];
          pic.frame_num = uint32_t(frame_num);
          if (k == 0 && fld == 0) model.idr();
          PictureView* v = ref_begin_picture(&fx.store, pic.flags);
          ASSERT_NE(v, nullptr);
          ref_prepare_lists(&fx.store, v, &pic);
          if (pic.type != kPictureI) {
            std::vector<int> l0, l1;
            model.field_lists(pic.type, pic.poc, parity, &l0, &l1);
            // Field pictures have their lists in slots 2 and 3, the slots that MBAFF frames use
            // for the lists starting with the top field.
            const std::vector<int> s0 = pocs(pic, 2), s1 = pocs(pic, 3);
            if (pic.type == kPictureP) {
              if (!c.b_ref && !c.pyramid) {
                EXPECT_EQ(s0, l0) << "picture " << k << " field " << fld;
              }
              EXPECT_EQ(s0.size(), l0.size());
            } else {
              EXPECT_FALSE(s0.empty());
              EXPECT_EQ(s0, prefix(l0, s0.size())) << "picture " << k << " field " << fld;
              EXPECT_EQ(s1, l1) << "picture " << k << " field " << fld;
            }
          }
          ref_finish_picture(&fx.store, v);
          // Marking field by field is what gives the second field of the opening picture, coded as
          // P, a model list with the single POC 0.
          if (pc.ref) model.mark(frame_num, poc, parity, fld == 1, int(k));
        }
        // Both fields of a frame share one frame_num, so the step waits until the pair is done.
        if (pc.ref) ++frame_num;
      }
    }
  }
}

TEST(RefLists, ConstrainedMeKeepsOneReferencePerListInBFrames) {
  for (int interlace : {0, 1}) {
    // Room for four references: the first B already has two frames stored, so single-frame lists
    // are due to ConstrainedME and not to a lack of candidates.
    Fixture fx(4, interlace, true, 1);
    const std::vector<Pic> order = gop(8, 1, false);
    for (size_t k = 0; k < order.size(); ++k) {
      for (int fld = 0; fld < (interlace ? 2 : 1); ++fld) {
        CodingPicture pic{};
        pic.type = (order[k].type == kPictureI && fld == 1) ? kPictureP : order[k].type;
        pic.flags = (interlace ? ((fld ? uint32_t(kPicBottomField) : uint32_t(kPicTopField)) |
                                  (fld ? 0u : uint32_t(kPicFirstField)))
                               : uint32_t(kPicFrame)) |
                    (order[k].ref ? uint32_t(kPicReference) : 0u) |
                    (k == 0 && fld == 0 ? uint32_t(kPicIdr) : 0u);
        pic.poc = 4 * order[k].display + fld;
        PictureView* v = ref_begin_picture(&fx.store, pic.flags);
        ref_prepare_lists(&fx.store, v, &pic);
        const int base = interlace ? 2 : 0;
        if (pic.type == kPictureB) {
          // One reference frame takes two entries in a field list, one per parity, and one entry
          // in a frame list.
          EXPECT_EQ(pic.list_counts[base], interlace ? 2 : 1);
          EXPECT_EQ(pic.list_counts[base + 1], interlace ? 2 : 1);
        }
        ref_finish_picture(&fx.store, v);
      }
    }
  }
}

// An IDR clears every mark before its view is chosen; a non-reference view is reused.
TEST(RefLists, IdrClearsMarksAndNonReferenceViewsAreReused) {
  Fixture fx(2, 0);
  PictureView* seen[4];
  const uint32_t flags[4] = {kPicFrame | kPicReference | kPicIdr, kPicFrame | kPicReference,
                             kPicFrame, kPicFrame};
  for (int k = 0; k < 4; ++k) {
    CodingPicture pic{};
    pic.type = k == 0 ? kPictureI : (k == 1 ? kPictureP : kPictureB);
    pic.flags = flags[k];
    pic.poc = k == 1 ? 8 : 4 * k - 4;
    PictureView* v = ref_begin_picture(&fx.store, pic.flags);
    ref_prepare_lists(&fx.store, v, &pic);
    seen[k] = v;
    ref_finish_picture(&fx.store, v);
  }
  // The first non-reference picture leaves its view without a mark, so the next begin may pick it
  // again.
  EXPECT_EQ(seen[2], seen[3]);
  EXPECT_EQ(fx.store.references, 2);
  CodingPicture idr{};
  idr.type = kPictureI;
  idr.flags = kPicFrame | kPicReference | kPicIdr;
  PictureView* v = ref_begin_picture(&fx.store, idr.flags);
  // Checked straight after begin, with no finish in between, to show that begin itself drops the
  // marks.
  EXPECT_EQ(fx.store.references, 0);
  EXPECT_EQ(v, &fx.store.frame_views[0]);
  for (int i = 0; i < fx.store.buffer_count; ++i)
    EXPECT_EQ(fx.store.frame_views[i].flags & kPicShortTermReference, 0u);
}

// Edge replication: every border sample takes its nearest picture sample; fields replicate
// their own lines only.
TEST(RefLists, PaddingReplicatesEdgesOfFramesAndFields) {
  // No Fixture is built in this test, so the kernels are installed directly.
  eng_install_kernels(0);
  // The stride is 16 + 2 * 32 = 80, and 64 border lines above and below give 8 + 128 = 136 lines.
  const PlaneGeometry g{16, 8, 32, 80, 128, (8 + 128) * 80};
  for (uint32_t field : {0u, 1u}) {
    std::vector<uint8_t> plane(g.padded_size, 0);
    // Skips 64 lines and 32 columns: 64 * 80 + 32 = 5152.
    uint8_t* origin = plane.data() + 32 * (2 * 80 + 1);
    // Gives the picture the distinct values 1 to 128. A sample copied from the wrong place shows
    // up, and so does a border sample left at 0.
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) origin[y * 80 + x] = uint8_t(1 + x + 16 * y);
    ref_pad_plane(origin, &g, field);
    // Each field call pads one parity, so the second call starts one line lower.
    if (field) ref_pad_plane(origin + 80, &g, field);
    // The bounds span the whole padded plane, 136 lines of 80 samples.
    for (int y = -64; y < 8 + 64; ++y) {
      for (int x = -32; x < 48; ++x) {
        const int cx = std::clamp(x, 0, 15);
        int cy;
        if (field) {
          const int parity = y & 1;
          cy = std::clamp(y, parity, 6 + parity);
        } else {
          cy = std::clamp(y, 0, 7);
        }
        ASSERT_EQ(origin[y * 80 + x], uint8_t(1 + cx + 16 * cy)) << "x " << x << " y " << y
                                                                  << " field " << field;
      }
    }
  }
}
