#pragma once

// VM_KERNEL marks the hot loops. A default build compiles each twice, for x86-64-v3 (AVX2, FMA,
// F16C) and for plain x86-64, and the loader picks the clone the processor runs. A build already
// tuned for the machine (VELLUMARK_NATIVE) compiles them once: a v3 clone there would be built
// for less than the rest of the code, and the helpers it calls could not be inlined into it.
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#define VM_KERNEL
#else
#define VM_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
