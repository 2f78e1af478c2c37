// NEON kernels of the tone measurement (ARM builds only; tone_measure_neon.cpp
// is compiled with -mfpu=neon there). They see raw arrays only: nothing
// inline from the C++ library is compiled for NEON, so no NEON code can be
// shared through a merged inline function with the rest of the program,
// which must run on processors without NEON too.
#pragma once

#include <cstdint>

// Whether this build holds the NEON kernels (the processor may still lack
// NEON: ask getauxval before calling them).
bool spectrumNeonBuilt();

// Base-2 logarithms of a power spectrum taken apart as the scalar kernels do:
// the sum of the exponents and, in eight lanes, the sums of the mantissas'
// logarithms, lane l holding entries l, l + 8, ... in index order.
struct Log2Lanes {
    int32_t exponents;
    float lanes[8];
};

// Window, n-point radix-4 transform (n a power of 4, at least 16), centred
// power spectrum into power[n] and its logarithms into log2, with the same
// operations in the same order as the scalar kernels. x and window are n
// interleaved complex values; digitReversed and laneTwiddles are the plan's;
// work holds 2n floats.
//
// NEON arithmetic equals VFP's for normal numbers, but it flushes subnormal
// inputs and results to zero and propagates no NaN payload. Returns true only
// when the result is the scalar kernels' bit for bit: no subnormal was met
// anywhere (the FPSCR's cumulative input-denormal and underflow flags stay
// clear) and every power is a positive, finite, normal number. Otherwise the
// caller runs the scalar kernels.
bool spectrumPowerLog2Neon(uint32_t n, const float *x, const float *window,
                           const uint32_t *digitReversed, const float *laneTwiddles, float *work,
                           float *power, Log2Lanes &log2);
