// The deblocking post pass on the slice thread pool as the access-unit encoder runs it: the
// boundary-strength jobs of all slices at once, then per slice the luma and the chroma job side
// by side. The pictures must equal the ones of the post pass on one thread (and the race
// detector must stay quiet: the jobs of one phase share neighbour records and edge samples only
// for reading, or touch different planes).
#include <gtest/gtest.h>

#include <vector>

#include "common/deblock_stream.h"
#include "kernels/cpu.h"
#include "loopfilter/deblock_post_pass.h"
#include "pipeline/thread_pool.h"

namespace {

struct PoolRun {
  ThreadPool pool{};
  JobGroup group{};
};

void run_on_pool(DeblockSlice* slices, int count, void* user) {
  PoolRun* r = static_cast<PoolRun*>(user);
  for (int i = 0; i < count; ++i)
    ASSERT_EQ(pool_add_group_job(&r->group, lf_job_compute_bs, &slices[i], 0), 1);
  pool_wait_group(&r->group);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(pool_add_group_job(&r->group, lf_job_filter_luma, &slices[i], 0), 1);
    ASSERT_EQ(pool_add_group_job(&r->group, lf_job_filter_chroma, &slices[i], 0), 1);
    pool_wait_group(&r->group);
  }
  cpu_emms();
}

TEST(DeblockPostPassThreads, PoolJobsEqualOneThread) {
  PoolRun r;
  ASSERT_NE(pool_create(&r.pool, 0, 4), nullptr);
  ASSERT_NE(pool_init_group(&r.group, &r.pool, 64), nullptr);
  for (int chroma : {1, 2})
    for (int idc : {0, 2}) {
      dbs::Config c;
      c.chroma_format = chroma;
      c.bit_depth = chroma == 2 ? 10 : 8;
      c.slices = 5;
      c.width_mbs = 6;
      c.height_mbs = 6;
      c.idc = idc;
      c.post_pass = true;
      const dbs::Built one = dbs::build(c);
      c.post_pass_runner = run_on_pool;
      c.post_pass_user = &r;
      const dbs::Built pooled = dbs::build(c);
      EXPECT_TRUE(one.frames == pooled.frames) << "chroma " << chroma << " idc " << idc;
    }
  pool_close_group(&r.group);
  pool_destroy(&r.pool);
}

}  // namespace
