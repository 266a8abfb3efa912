// The forward pass for every x86-64 CPU (see encoder_kernels.h).
#define KORRIN_FORWARD_VARIANT generic
#include "knowledge/encoder_forward.inc"
