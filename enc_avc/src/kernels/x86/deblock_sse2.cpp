// SSE2 deblocking segment kernels: the shared lane filters with SSE2 absolute differences.
#include "kernels/deblock.h"
#include "kernels/x86/deblock_simd.h"

ENC_AVC_DEBLOCK_SEGMENT_KERNELS(sse2)
