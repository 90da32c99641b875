#include "kernels/dispatch.h"

#include "kernels/copy.h"
#include "kernels/copy_bytes.h"
#include "kernels/cvt_table.h"
#include "kernels/dct8x8.h"
#include "kernels/hpel.h"
#include "kernels/intra_pred.h"
#include "kernels/metrics.h"
#include "kernels/mocomp.h"
#include "kernels/tq.h"

void eng_install_kernels(CpuLevel level) {
  // The engine clamps the level already; clamping again keeps the mask lookup in bounds for
  // any caller.
  if (level < 0) level = 0;
  if (level >= kCpuLevelCount) level = kCpuLevelCount - 1;
  // Installers in their fixed order: copy, metrics, dct, copy_bytes, cvt_table, mocomp, hpel,
  // intra_pred, deblock, tq; each family adds its call at its place. A family's installer
  // expands its list (ENC_AVC_INSTALL_KERNELS, see kernels/kernel_tables.h).
  cpu_reset_features();
  cpu_detect(cpu_level_masks[level]);
  kern_install_copy();
  kern_install_metrics();
  kern_install_dct();
  kern_install_copy_bytes();
  kern_install_cvt_table();
  kern_install_mocomp();
  kern_install_hpel();
  kern_install_intra_pred();
  kern_install_tq();
}
