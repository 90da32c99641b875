// GOP control: the pictures handed out for a table of settings equal a model of the mini-GOP
// rules (types, IDR, coding order, reference flags, POC, frame_num, idr_pic_id, pic_struct and
// the timing in fields), with the lookahead analysis off so that every verdict is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/queue_rig.h"
#include "pipeline/gop_control.h"

namespace {

struct Case {
  std::string name;
  int frames = 24;
  int b = 0, bref = 0, pyramid = 0, adaptive = 0;
  int mip = 12, minip = 1, idrp = 0, scd = 0, fixed_i = 0;
  int interlace = 0, tff = 1, isolated = 0, frame_mbs_mode = 0;
  int pulldown = 0, pic_num_offset = 0, video_type = 0;
  int write_sps = 0, cpb_removal_delay = 0, level = 40;
  int width = 64, height = 64;
  std::map<int, int> verdict;           // injected lookahead verdicts
  std::map<int, int> chapter_distance;  // frames to the next chapter start (default -1)
  std::vector<int> chapters;            // frames that carry the chapter flag
  std::map<int, int> frame_code;
};

// Common form for both sides: Model builds it and from_queue() copies into it. The model writes
// the flag bits as numbers: 0x1 frame, 0x2 top, 0x4 bottom, 0x8 reference, 0x10 IDR, 0x20 first
// field of a pair, 0x200 buffering period.
struct Pic {
  int frame = 0;
  int type = 0;
  uint32_t flags = 0;
  int poc = 0;
  uint32_t frame_num = 0;
  uint32_t idr_pic_id = 0;
  int pic_struct = 0;
  int field_count = 0;
  int display_position = 0;
  int coding_position = 0;
  int display_field_number = 0;
  int decode_field_number = 0;
  int cpb_removal_delay = 0;
  int dpb_output_delay = 0;
};

std::string describe(const Pic& p) {
  char s[200];
  std::snprintf(s, sizeof(s),
                "frame %d type %d flags %#x poc %d fn %u idr %u ps %d fc %d disp %d code %d dfn %d "
                "decfn %d cpb %d dpb %d",
                p.frame, p.type, p.flags, p.poc, p.frame_num, p.idr_pic_id, p.pic_struct,
                p.field_count, p.display_position, p.coding_position, p.display_field_number,
                p.decode_field_number, p.cpb_removal_delay, p.dpb_output_delay);
  return s;
}

// Fields a picture lasts, by its pic_struct: 5 and 6 repeat one field (3), 7 doubles the frame (4)
// and 8 triples it (6).
const int kFields[9] = {2, 1, 1, 2, 2, 3, 3, 4, 6};

// The model: every frame is known in advance; mini-GOPs are built as lists and coded in turn.
class Model {
 public:
  Model(const Case& c, int min_interval) : c_(c), mri_(min_interval) {
    last_i_ = -c.mip;
    last_anchor_ = -std::min(c.b, 3) - 1;
    i_count_ = c.idrp;
    anchor_ = -c.cpb_removal_delay;
    idr_id_ = (c.video_type == 18 || c.video_type == 19) ? 3 : 0;
  }

  std::vector<Pic> run() {
    for (int f = 0; f < c_.frames;) {
      // A frame that becomes an IDR may pass through the loop twice; its display position is set
      // on the first pass only, or next_disp_ would advance twice.
      if (!display_known_[f]) {
        ps_[f] = pic_struct(f);
        disp_[f] = next_disp_;
        next_disp_ += kFields[ps_[f]];
        display_known_[f] = true;
      }
      int type = decide(f);
      const int d = f - last_i_;
      const int r = c_.mip < 1 ? 300 : c_.mip - d;
      const int cd = chapter_distance(f);
      if (r < cd && cd <= d) type = 0;
      if (c_.fixed_i != 0 && c_.mip > 0 && f % c_.mip == 0) type = 0;
      const bool idr = type == 0 && i_count_ == c_.idrp;
      // An IDR closes the mini-GOP before it: the last collected B becomes a P, and the frame is
      // decided again with an empty list. With mip 5 and idrp 2, frame 9 is collected as B when
      // IDR 10 arrives, so 9 is coded as P first.
      if (idr && !gop_.empty()) {
        gop_.back().type = 1;
        gop_.back().idr = false;
        code_gop();
        continue;
      }
      if (type == 0) {
        last_i_ = last_anchor_ = f;
        i_count_ = idr ? 1 : i_count_ + 1;
      } else if (type == 1) {
        last_anchor_ = f;
      }
      poc_ = idr ? 0 : poc_ + 2;
      gop_.push_back({f, type, idr, poc_});
      if (type != 2) code_gop();
      ++f;
    }
    if (!gop_.empty()) {
      gop_.back().type = 1;
      code_gop();
    }
    return out_;
  }

 private:
  struct Frame {
    int frame;
    int type;
    bool idr;
    int poc;
  };

  int verdict(int f) const {
    if (std::find(c_.chapters.begin(), c_.chapters.end(), f) != c_.chapters.end()) return 4;
    auto it = c_.verdict.find(f);
    return it == c_.verdict.end() ? 0 : it->second;
  }
  int chapter_distance(int f) const {
    auto it = c_.chapter_distance.find(f);
    return it == c_.chapter_distance.end() ? -1 : it->second;
  }

  int decide(int f) const {
    const int d = f - last_i_, e = f - last_anchor_, v = verdict(f);
    if (d == c_.mip || v == 4) return 0;
    if (d >= c_.minip && c_.scd != 0 && v == 1) return 0;
    if (e > std::min(c_.b, 3)) return 1;
    if (c_.adaptive != 0 && (v == 5 || v == 3 || (v == 2 && e > 1))) return 1;
    return 2;
  }

  int pic_struct(int f) const {
    // Half of pic_num_offset shifts the pulldown phase: an offset of 6 starts frame 0 at index 3
    // of its pattern. The patterns of modes 1 and 2 add up to 10 fields per four frames.
    const int n = c_.pic_num_offset / 2 + f;
    const int t = c_.tff != 0 ? 1 : 0;
    const int plain = c_.frame_mbs_mode != 0 ? (t ? 3 : 4) : 0;
    switch (c_.pulldown) {
      case 1:
        return t ? std::vector<int>{3, 5, 4, 6}[n % 4] : std::vector<int>{4, 6, 3, 5}[n % 4];
      case 2:
        return t ? std::vector<int>{5, 4, 6, 3}[n % 4] : std::vector<int>{6, 3, 5, 4}[n % 4];
      case 4:
        return n % 2 == 0 ? 7 : 8;
      case 5:
        return n % 2 == 0 ? 8 : 7;
      case 6: {
        auto it = c_.frame_code.find(f);
        const int code = it == c_.frame_code.end() ? 0 : it->second;
        return code >= 0 && code <= 8 ? code : plain;
      }
      case 7:
        return 7;
      case 8:
        return 8;
      default:
        return plain;
    }
  }

  // Output delay in fields that lets B frames be coded after their anchor: 2 without a pyramid, 4
  // for a pyramid of three B frames, then scaled for pulldown. In pulldown_8_vt9 it goes from 4 to
  // 12 and is capped to 4, so code_gop() meets negative delays there.
  int reorder() const {
    int r = c_.pyramid == 0 ? (c_.b > 0 ? 2 : 0) : ((c_.b + 2) & ~1);
    if (c_.pulldown == 1 || c_.pulldown == 2)
      r = (3 * r + 1) / 2;
    else if (c_.pulldown == 4 || c_.pulldown == 5 || c_.pulldown == 6 || c_.pulldown == 8)
      r *= 3;
    else if (c_.pulldown == 7)
      r *= 2;
    if ((c_.video_type == 8 || c_.video_type == 9) && r > 4) r = 4;
    return r;
  }

  void code_gop() {
    const bool fields = c_.interlace == 1;
    const int n = static_cast<int>(gop_.size());
    // Pictures in display order.
    std::vector<Pic> disp;
    for (const Frame& fr : gop_) {
      if (!fields) {
        Pic p;
        p.frame = fr.frame;
        p.type = fr.type;
        p.flags = 0x1 | (fr.idr ? 0x10u : 0u);
        p.poc = fr.poc;
        p.pic_struct = ps_[fr.frame];
        p.field_count = kFields[p.pic_struct];
        p.display_position = disp_[fr.frame];
        p.display_field_number = 2 * fr.frame;
        disp.push_back(p);
      } else {
        const bool tff = c_.tff != 0;
        Pic a, b;
        a.frame = b.frame = fr.frame;
        a.type = b.type = fr.type;
        if (fr.type == 0 && c_.mip != 1 && c_.isolated == 0) b.type = 1;
        a.flags = 0x20u | (fr.idr ? 0x10u : 0u) | (tff ? 0x2u : 0x4u);
        b.flags = tff ? 0x4u : 0x2u;
        a.poc = fr.poc;
        b.poc = fr.poc + 1;
        a.display_position = disp_[fr.frame];
        b.display_position = disp_[fr.frame] + 1;
        a.field_count = b.field_count = 1;
        a.pic_struct = tff ? 1 : 2;
        b.pic_struct = tff ? 2 : 1;
        a.display_field_number = 2 * fr.frame;
        b.display_field_number = 2 * fr.frame + 1;
        disp.push_back(a);
        disp.push_back(b);
      }
    }
    // Coding order: the anchor (last frame) first, then the B frames, the middle one first in a
    // pyramid of four frames.
    std::vector<int> frame_order;
    frame_order.push_back(n - 1);
    // A full pyramid of frames 1 to 4 is coded 4, 2, 1, 3; a mini-GOP cut short, for example by
    // the flush, keeps its B frames in display order.
    if (c_.pyramid != 0 && n == 4) {
      frame_order.insert(frame_order.end(), {1, 0, 2});
    } else {
      for (int k = 0; k < n - 1; ++k) frame_order.push_back(k);
    }
    std::vector<Pic> coded;
    for (int k : frame_order) {
      if (!fields)
        coded.push_back(disp[k]);
      else {
        coded.push_back(disp[2 * k]);
        coded.push_back(disp[2 * k + 1]);
      }
    }
    const int count = static_cast<int>(coded.size());
    for (int j = 0; j < count; ++j) {
      Pic& p = coded[j];
      // Type 3 is a B used as reference. In a full pyramid only the middle B qualifies: picture 1
      // of 4, or pictures 2 and 3 of 8 with fields, hence the bound count / 2.
      if (p.type == 2) {
        if (c_.pyramid == 0)
          p.type = c_.bref != 0 ? 3 : 2;
        else if (n == 4 && j < count / 2)
          p.type = 3;
      }
      if (p.type != 2) p.flags |= 0x8;
      const bool idr = (p.flags & 0x10) != 0;
      if (idr) frame_num_ = 0;
      p.frame_num = frame_num_;
      p.idr_pic_id = idr_id_;
      // Rises after a reference frame or after the second field of a reference pair, so both
      // fields of a pair carry the same frame_num.
      if ((p.flags & 0x8) && !(p.flags & 0x20)) ++frame_num_;
      if (idr) {
        // The id rises after the IDR has taken it, so the pictures that follow already record the
        // next one. Video types 18 and 19 cycle through 3, 4, 5.
        ++idr_id_;
        if ((c_.video_type == 18 || c_.video_type == 19) && idr_id_ > 5) idr_id_ = 3;
      }
      p.coding_position = coding_field_;
      coding_field_ += p.field_count;
      if (p.flags & 0x1)
        p.decode_field_number = 2 * handed_++;
      else if (p.flags & 0x20)
        p.decode_field_number = 2 * handed_;
      else
        p.decode_field_number = 2 * handed_++ + 1;
    }
    const int r = reorder();
    for (int j = 0; j < count; ++j) {
      Pic& p = coded[j];
      int c = p.coding_position - anchor_;
      int o = p.display_position - p.coding_position + r;
      int b;
      // b is the latest removal allowed: that of the next picture, moved earlier if its output
      // delay would be negative. The last picture of the mini-GOP uses its own end instead.
      if (j + 1 < count) {
        const Pic& q = coded[j + 1];
        b = q.coding_position - anchor_;
        const int qo = q.display_position - q.coding_position + r;
        if (qo < 0) b += qo;
      } else {
        b = c + p.field_count;
      }
      // A negative output delay is turned into an earlier removal. In pulldown_8_vt9, frame 1 has
      // display position 6, coding position 18 and r 4: o is -8, so c drops from 18 to 10 and o
      // becomes 0.
      if (o < 0) {
        c += o;
        o = 0;
      }
      // Keeps mri_ fields up to the bound by removing this picture earlier; the output delay grows
      // by the same amount, so the output time stays. With c 4, b 6 and mri_ 3, c becomes 3 and o
      // grows by 1.
      if (c > b - mri_) {
        o += c - (b - mri_);
        c = b - mri_;
      }
      p.cpb_removal_delay = c;
      p.dpb_output_delay = o;
      const bool period =
          (p.flags & 0x10) || (p.type == 0 && (p.flags & 0x21) && c_.write_sps != 0);
      if (period) {
        p.flags |= 0x200;
        anchor_ = p.coding_position;
      }
      out_.push_back(p);
    }
    gop_.clear();
  }

  const Case& c_;
  int mri_;
  int last_i_, last_anchor_, i_count_, anchor_;
  int poc_ = 0, next_disp_ = 0, coding_field_ = 0, handed_ = 0;
  uint32_t frame_num_ = 0, idr_id_ = 0;
  std::map<int, int> ps_, disp_;
  std::map<int, bool> display_known_;
  std::vector<Frame> gop_;
  std::vector<Pic> out_;
};

Pic from_queue(const CodingPicture* p) {
  Pic q;
  q.frame = p->slot->frame_number;
  q.type = p->type;
  // The released mark reflects what the caller did with the picture and has no counterpart in the
  // model.
  q.flags = p->flags & ~uint32_t{kPicReleased};
  q.poc = p->poc;
  q.frame_num = p->frame_num;
  q.idr_pic_id = p->idr_pic_id;
  q.pic_struct = p->pic_struct;
  q.field_count = p->field_count;
  q.display_position = p->display_position;
  q.coding_position = p->coding_position;
  q.display_field_number = p->display_field_number;
  q.decode_field_number = p->decode_field_number;
  q.cpb_removal_delay = p->cpb_removal_delay;
  q.dpb_output_delay = p->dpb_output_delay;
  return q;
}

void apply(const Case& c, EncoderParams& p) {
  p.Level = c.level;
  p.BFramesCount = c.b;
  p.BFramesReference = c.bref;
  p.PyramidCoding = c.pyramid;
  p.AdaptiveB = c.adaptive;
  p.MaxIntraPeriod = c.mip;
  p.MinIntraPeriod = c.minip;
  p.IDRPeriod = c.idrp;
  p.EnableSCD = c.scd;
  p.FixedIPosition = c.fixed_i;
  p.InterlaceMode = c.interlace;
  p.TopFieldFirst = c.tff;
  p.IsolatedGops = c.isolated;
  p.FrameMBsMode = c.frame_mbs_mode;
  p.VideoPulldown = c.pulldown;
  p.PicNumOffset = c.pic_num_offset;
  p.WriteSPS = c.write_sps;
  p.CpbRemovalDelay = c.cpb_removal_delay;
  if (c.video_type != 0) p.VideoType = c.video_type;
  p.Pass = 2;  // the lookahead analysis is off: the verdicts are the test's
  p.RCMode = 0;
}

// Feeds the frames as the engine does (push, then take pictures until none is ready), then
// drains and flushes; answers the pictures in the order they were handed out.
std::vector<Pic> run_queue(queue_rig::Rig& rig, const Case& c) {
  std::vector<Pic> out;
  PictureQueue* q = &rig.queue;
  uint8_t user[kUserRecordCapacity];
  auto take_all = [&] {
    for (int guard = 0; guard < 1000; ++guard) {
      CodingPicture* p = queue_next_picture(q);
      if (p == nullptr) break;
      // Copied before the release, which frees the frame's slot for a later push.
      out.push_back(from_queue(p));
      queue_release_picture(q, p, user);
    }
  };
  const queue_rig::Picture pic = queue_rig::make_picture(c.width, c.height, 100);
  for (int f = 0; f < c.frames; ++f) {
    const bool chapter = std::find(c.chapters.begin(), c.chapters.end(), f) != c.chapters.end();
    auto cd = c.chapter_distance.find(f);
    auto code = c.frame_code.find(f);
    EXPECT_EQ(1, rig.push(pic, chapter ? kChapterStart : 0,
                          cd == c.chapter_distance.end() ? -1 : cd->second,
                          code == c.frame_code.end() ? 0 : code->second))
        << "frame " << f;
    auto v = c.verdict.find(f);
    // The verdict must be in the slot before take_all(), because the frame's type is decided while
    // pictures are taken.
    if (v != c.verdict.end()) rig.slot_of(f)->verdict = v->second;
    take_all();
  }
  queue_begin_drain(q);
  take_all();
  queue_set_flush(q);
  take_all();
  return out;
}

std::vector<Case> cases() {
  std::vector<Case> v;
  // The name becomes part of the test name, so it must be unique and made of letters, digits and
  // underscores.
  auto add = [&v](const std::string& name, auto edit) {
    Case c;
    c.name = name;
    edit(c);
    v.push_back(c);
  };
  add("IP_only", [](Case&) {});
  add("intra_only", [](Case& c) {
    c.mip = 1;
    c.idrp = 3;
  });
  add("one_B", [](Case& c) { c.b = 1; });
  add("two_B_flush_in_mid_gop", [](Case& c) {
    c.b = 2;
    c.frames = 23;
  });
  add("three_B", [](Case& c) { c.b = 3; });
  add("three_B_reference", [](Case& c) {
    c.b = 3;
    c.bref = 1;
  });
  add("pyramid", [](Case& c) {
    c.b = 3;
    c.pyramid = 1;
    c.frames = 26;
  });
  add("pyramid_fields", [](Case& c) {
    c.b = 3;
    c.pyramid = 1;
    c.interlace = 1;
  });
  add("idr_every_I", [](Case& c) {
    c.b = 2;
    c.mip = 7;
    c.idrp = 1;
    c.frames = 30;
  });
  add("idr_every_second_I", [](Case& c) {
    c.b = 2;
    c.mip = 5;
    c.idrp = 2;
    c.frames = 30;
  });
  add("idr_first_only", [](Case& c) {
    c.b = 2;
    c.mip = 6;
    c.idrp = 0;
  });
  add("no_periodic_I", [](Case& c) {
    c.b = 2;
    c.mip = 0;
    c.idrp = 1;
    c.verdict = {{9, 1}};
    c.scd = 1;
  });
  add("scene_cuts", [](Case& c) {
    c.b = 3;
    c.scd = 1;
    c.minip = 3;
    c.idrp = 1;
    c.verdict = {{2, 1}, {7, 1}, {9, 1}, {17, 1}};
  });
  add("scene_cuts_without_detection", [](Case& c) {
    c.b = 3;
    c.verdict = {{7, 1}, {17, 1}};
  });
  add("adaptive_B", [](Case& c) {
    c.b = 3;
    c.adaptive = 1;
    c.verdict = {{5, 5}, {9, 3}, {13, 2}, {14, 2}, {19, 2}};
  });
  add("adaptive_B_off", [](Case& c) {
    c.b = 3;
    c.verdict = {{5, 5}, {9, 3}, {13, 2}};
  });
  add("chapters", [](Case& c) {
    c.b = 2;
    c.idrp = 1;
    c.mip = 10;
    c.chapters = {4, 15};
    c.chapter_distance = {{7, 8}, {8, 7}, {12, 3}, {13, 2}};
  });
  add("chapter_balance_without_period", [](Case& c) {
    c.b = 1;
    c.mip = 0;
    // None of these adds an I: with mip 0 the remaining period counts as 300, and 301 at frame 6
    // is further than the 6 frames since the last I. Frame 305 is not reached.
    c.chapter_distance = {{3, 2}, {6, 301}, {305, 1}};
    c.frames = 12;
  });
  add("fixed_I_position", [](Case& c) {
    c.b = 2;
    c.mip = 5;
    c.fixed_i = 1;
    c.chapters = {3};
  });
  add("fields_tff", [](Case& c) {
    c.interlace = 1;
    c.b = 2;
    c.idrp = 1;
    c.mip = 9;
  });
  add("fields_bff", [](Case& c) {
    c.interlace = 1;
    c.tff = 0;
    c.b = 1;
  });
  add("fields_isolated_gops", [](Case& c) {
    c.interlace = 1;
    c.isolated = 1;
    c.b = 2;
    c.mip = 6;
  });
  add("fields_intra_only", [](Case& c) {
    c.interlace = 1;
    c.mip = 1;
  });
  add("frame_mbs_mode", [](Case& c) {
    c.frame_mbs_mode = 1;
    c.tff = 0;
    c.b = 1;
  });
  add("pulldown_1_tff", [](Case& c) {
    c.pulldown = 1;
    c.b = 2;
  });
  add("pulldown_1_bff_offset", [](Case& c) {
    c.pulldown = 1;
    c.tff = 0;
    c.pic_num_offset = 6;
  });
  add("pulldown_2", [](Case& c) {
    c.pulldown = 2;
    c.b = 3;
    c.pyramid = 1;
  });
  add("pulldown_4", [](Case& c) {
    c.pulldown = 4;
    c.b = 1;
  });
  add("pulldown_5", [](Case& c) { c.pulldown = 5; });
  add("pulldown_6_host_codes", [](Case& c) {
    c.pulldown = 6;
    c.b = 2;
    c.frame_code = {{0, 3}, {1, 5}, {2, 4}, {3, 6}, {4, 99}, {5, -2}, {6, 8}};
  });
  add("pulldown_7", [](Case& c) {
    c.pulldown = 7;
    c.b = 1;
  });
  add("pulldown_8_vt9", [](Case& c) {
    c.pulldown = 8;
    c.b = 3;
    c.pyramid = 1;
    c.video_type = 9;
  });
  add("write_sps_periods", [](Case& c) {
    c.b = 2;
    c.mip = 4;
    c.idrp = 3;
    c.write_sps = 1;
  });
  add("cpb_removal_delay", [](Case& c) {
    c.b = 2;
    c.cpb_removal_delay = 7;
    c.write_sps = 1;
  });
  add("min_removal_interval", [](Case& c) {
    c.level = 10;
    c.width = 176;
    c.height = 144;
    c.b = 2;
    c.frames = 16;
  });
  add("min_removal_interval_fields", [](Case& c) {
    c.level = 10;
    c.width = 176;
    c.height = 144;
    c.b = 1;
    c.interlace = 1;
    c.frames = 12;
  });
  add("intra_class_idr_ids", [](Case& c) {
    c.video_type = 18;
    c.mip = 1;
    c.idrp = 1;
    c.frames = 8;
  });
  return v;
}

class GopOrder : public ::testing::TestWithParam<Case> {};

TEST_P(GopOrder, EqualsTheModel) {
  const Case& c = GetParam();
  queue_rig::Rig rig(c.width, c.height, [&c](EncoderParams& p) { apply(c, p); });
  ASSERT_EQ(0, rig.status) << rig.queue.error;
  const std::vector<Pic> got = run_queue(rig, c);
  const int mri = rig.queue.min_removal_interval;
  // The interval by its formula: max(frame time share of the level's macroblock rate, 1/172 or
  // 1/344 of a second) in clock ticks.
  {
    // A field has half the frame's macroblocks. For 99 macroblocks at 1485 a second, 99 / 1485 *
    // 50 is 3.33, so 3 ticks for frames and 1 for fields.
    const double mbs = rig.queue.analysis->mb_geometry->area / (c.interlace == 1 ? 2.0 : 1.0);
    const double t = std::max(mbs / rig.analysis.level_limits->max_mbps,
                              c.interlace == 1 ? 1.0 / 344 : 1.0 / 172);
    EXPECT_EQ(static_cast<int>(std::floor(t * 2 * 25)), mri);
  }
  const std::vector<Pic> want = Model(c, mri).run();
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(describe(want[i]), describe(got[i])) << "picture " << i << " in coding order";
  EXPECT_EQ(c.frames, rig.queue.frames_taken);
  EXPECT_EQ(c.frames, rig.queue.frames_handed_out);
}

INSTANTIATE_TEST_SUITE_P(Settings, GopOrder, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
