#pragma once

// The one way the array layer picks processor-specific code. A kernel is written once as a
// VM_INLINE body; VM_KERNEL_VARIANTS (or VM_WIDE_KERNEL_VARIANTS) compiles it again inside
// functions built for x86-64-v3 (AVX2, FMA, F16C) and, for the wide form, x86-64-v4 (AVX-512),
// and defines the entry point, which runs the variant for kernelIsa() on every call. Hand-written
// intrinsics go in functions marked VM_TARGET_AVX2 / VM_TARGET_AVX512 inside `#if VM_X86_64`, and
// their callers test kernelIsa() the same way. Every file with such code lives in tensor/kernels/.
//
// A build already tuned for a level (VELLUMARK_NATIVE on a machine that has it) skips the variants
// of that level and below: the body itself is built for at least as much, and a variant would be
// built for less than the rest of the code.

#include <cstdint>

#if defined(__x86_64__)
#define VM_X86_64 1
#else
#define VM_X86_64 0
#endif

#define VM_INLINE inline __attribute__((always_inline))

namespace vm::tensor::kernels {

// Instruction-set levels, each including the one before.
enum class Isa : int { Baseline = 0, Avx2 = 1, Avx512 = 2 };

// The widest level this processor (and its operating system) runs; Baseline off x86-64.
Isa processorIsa();
// The widest level the kernels use now: processorIsa(), lowered by setKernelIsaLimit.
Isa kernelIsa();
// Caps the level the kernels use, so that tests and benchmarks can run the narrower paths on any
// machine. Call between operations.
void setKernelIsaLimit(Isa limit);
// Whether the processor (and its operating system) has native 16-bit arithmetic for products:
// AVX512-BF16 or AMX-BF16. Independent of the kernel level's limit; callers check both.
bool processorHasBf16();

// "baseline", "avx2" or "avx512".
const char *isaName(Isa isa);

// Tells the processor that the thread is spinning on a flag (a pause on x86-64).
VM_INLINE void cpuRelax()
{
#if VM_X86_64
    __builtin_ia32_pause();
#endif
}

} // namespace vm::tensor::kernels

#if VM_X86_64
// The x86-64-v3 and x86-64-v4 features, added to what the file is built for (an "arch=" target
// would replace it, and the bodies built for more could not be inlined).
#define VM_TARGET_AVX2 __attribute__((target("avx2,fma,f16c,bmi,bmi2,lzcnt,movbe,popcnt")))
#define VM_TARGET_AVX512                                                                                     \
    __attribute__((                                                                                          \
        target("avx2,fma,f16c,bmi,bmi2,lzcnt,movbe,popcnt,avx512f,avx512dq,avx512bw,avx512vl,avx512cd")))
#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#define VM_BUILT_FOR_AVX2 1
#else
#define VM_BUILT_FOR_AVX2 0
#endif
#if VM_BUILT_FOR_AVX2 && defined(__AVX512F__) && defined(__AVX512DQ__) && defined(__AVX512BW__) &&           \
    defined(__AVX512VL__)
#define VM_BUILT_FOR_AVX512 1
#else
#define VM_BUILT_FOR_AVX512 0
#endif
#else
#define VM_BUILT_FOR_AVX2 0
#define VM_BUILT_FOR_AVX512 0
#endif

// `prefix` is empty or a template head, for kernels that are templates.
#if VM_X86_64 && !VM_BUILT_FOR_AVX2
#define VM_DETAIL_AVX2_VARIANT(prefix, ret, name, params, args, body)                                        \
    prefix VM_TARGET_AVX2 static ret name##Avx2 params                                                       \
    {                                                                                                        \
        return body args;                                                                                    \
    }
#define VM_DETAIL_AVX2_CALL(name, args)                                                                      \
    if (::vm::tensor::kernels::kernelIsa() >= ::vm::tensor::kernels::Isa::Avx2)                              \
        return name##Avx2 args;
#else
#define VM_DETAIL_AVX2_VARIANT(prefix, ret, name, params, args, body)
#define VM_DETAIL_AVX2_CALL(name, args)
#endif
#if VM_X86_64 && !VM_BUILT_FOR_AVX512
#define VM_DETAIL_AVX512_VARIANT(prefix, ret, name, params, args, body)                                      \
    prefix VM_TARGET_AVX512 static ret name##Avx512 params                                                   \
    {                                                                                                        \
        return body args;                                                                                    \
    }
#define VM_DETAIL_AVX512_CALL(name, args)                                                                    \
    if (::vm::tensor::kernels::kernelIsa() >= ::vm::tensor::kernels::Isa::Avx512)                            \
        return name##Avx512 args;
#else
#define VM_DETAIL_AVX512_VARIANT(prefix, ret, name, params, args, body)
#define VM_DETAIL_AVX512_CALL(name, args)
#endif

// Variants of `body` for the baseline and AVX2, and the entry point `name`. `params` is the
// parenthesised parameter list, `args` the matching argument list.
#define VM_KERNEL_VARIANTS(ret, name, params, args, body)                                                    \
    VM_TEMPLATE_KERNEL_VARIANTS(, ret, name, params, args, body)

// As VM_KERNEL_VARIANTS for a function template: `prefix` is its template head and `args` starts
// with its template arguments, as in `template <Kind K>` and `<K>(p, n)`.
#define VM_TEMPLATE_KERNEL_VARIANTS(prefix, ret, name, params, args, body)                                   \
    VM_DETAIL_AVX2_VARIANT(prefix, ret, name, params, args, body)                                            \
    prefix ret name params                                                                                   \
    {                                                                                                        \
        VM_DETAIL_AVX2_CALL(name, args)                                                                      \
        return body args;                                                                                    \
    }

// As VM_KERNEL_VARIANTS, with an AVX-512 variant as well.
#define VM_WIDE_KERNEL_VARIANTS(ret, name, params, args, body)                                               \
    VM_DETAIL_AVX512_VARIANT(, ret, name, params, args, body)                                                \
    VM_DETAIL_AVX2_VARIANT(, ret, name, params, args, body)                                                  \
    ret name params                                                                                          \
    {                                                                                                        \
        VM_DETAIL_AVX512_CALL(name, args)                                                                    \
        VM_DETAIL_AVX2_CALL(name, args)                                                                      \
        return body args;                                                                                    \
    }
