// The forward pass for CPUs with AVX2 and FMA, built with those instructions (see
// encoder_kernels.h); it runs only where the dispatcher found them.
#define KORRIN_FORWARD_VARIANT avx2
#include "knowledge/encoder_forward.inc"
