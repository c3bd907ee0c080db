// The instruction set of this build, decided in one place: CMake's LUMO_AVX2
// option compiles the whole library for AVX2 and FMA or not, and every unit
// asks TESSEL_AVX2 rather than the compiler's own macros.
#pragma once

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define TESSEL_AVX2 1
#endif
