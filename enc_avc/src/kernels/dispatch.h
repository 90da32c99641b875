// The whole kernel selection of an engine initialisation: processor detection under the
// configured CPU level, then every kernel installer in a fixed order.
#pragma once

#include "kernels/cpu.h"

// Resets and re-detects the feature word under the mask of `level`, then fills every dispatch
// pointer. A level outside 0..6 is clamped into that range first.
void eng_install_kernels(CpuLevel level);
