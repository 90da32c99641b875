#include "kernels/dispatch.h"

#include "kernels/copy_bytes.h"
#include "kernels/hpel.h"
#include "kernels/intra_pred.h"
#include "kernels/mocomp.h"
#include "kernels/tq.h"

void eng_install_kernels(CpuLevel level) {
  // The engine clamps the level already; clamping again keeps the mask lookup in bounds for
  // any caller.
  if (level < 0) level = 0;
  if (level >= kCpuLevelCount) level = kCpuLevelCount - 1;
  cpu_reset_features();
  cpu_detect(cpu_level_masks[level]);
  kern_install_copy_bytes();
  kern_install_mocomp();
  kern_install_hpel();
  kern_install_intra_pred();
  kern_install_tq();
}
