#pragma once
// Marks a hot loop for function multiversioning: compiled for the baseline
// x86-64 and for AVX2 and AVX-512 machines, the loader picks the best one the
// CPU runs. Files using it are compiled without floating-point contraction,
// so every version gives the same numbers. Not under ThreadSanitizer: the
// loader runs the version picker before the sanitizer's runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define LUMIC_VECTOR_CLONES __attribute__((target_clones("default", "avx2", "arch=x86-64-v4")))
#else
#define LUMIC_VECTOR_CLONES
#endif
