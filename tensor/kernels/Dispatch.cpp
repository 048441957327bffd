#include "tensor/kernels/Dispatch.h"

#include <algorithm>
#include <atomic>

#if VM_X86_64
#include <cpuid.h>
#endif

namespace vm::tensor::kernels {
namespace {

#if VM_X86_64
bool bit(unsigned value, int index)
{
    return (value >> index) & 1u;
}

// What the processor reports through cpuid, and whether the operating system saves the vector
// registers the level needs (XCR0), which a processor flag alone does not promise.
Isa detect()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return Isa::Baseline;
    const bool fma = bit(c, 12), movbe = bit(c, 22), osxsave = bit(c, 27), avx = bit(c, 28),
               f16c = bit(c, 29);
    if (!osxsave || !avx)
        return Isa::Baseline;
    unsigned xcr0 = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    if ((xcr0 & 0x6u) != 0x6u) // XMM and YMM state
        return Isa::Baseline;
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    if (!__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7))
        return Isa::Baseline;
    unsigned ae = 0, be = 0, ce = 0, de = 0;
    const bool lzcnt = __get_cpuid(0x80000001u, &ae, &be, &ce, &de) && bit(ce, 5);
    const bool bmi1 = bit(b7, 3), avx2 = bit(b7, 5), bmi2 = bit(b7, 8);
    if (!(fma && movbe && f16c && lzcnt && bmi1 && avx2 && bmi2))
        return Isa::Baseline;
    const bool avx512 = bit(b7, 16) /*F*/ && bit(b7, 17) /*DQ*/ && bit(b7, 28) /*CD*/ && bit(b7, 30) /*BW*/ &&
                        bit(b7, 31) /*VL*/ && (xcr0 & 0xE0u) == 0xE0u; // opmask and ZMM state
    return avx512 ? Isa::Avx512 : Isa::Avx2;
}

// AVX512-BF16 (cpuid 7.1 EAX bit 5) on an AVX-512 processor, or AMX-BF16 (cpuid 7.0 EDX bit 22)
// with the tile state enabled in XCR0 (bits 17 and 18).
bool detectBf16()
{
    if (detect() != Isa::Avx512)
        return false;
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    if (!__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7))
        return false;
    unsigned a71 = 0, b71 = 0, c71 = 0, d71 = 0;
    const bool avx512Bf16 = a7 >= 1 && __get_cpuid_count(7, 1, &a71, &b71, &c71, &d71) && bit(a71, 5);
    unsigned xcr0 = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    const bool amxBf16 = bit(d7, 22) && (xcr0 & 0x60000u) == 0x60000u;
    return avx512Bf16 || amxBf16;
}
#else
Isa detect()
{
    return Isa::Baseline;
}

bool detectBf16()
{
    return false;
}
#endif

std::atomic<int> gLimit{static_cast<int>(Isa::Avx512)};

} // namespace

Isa processorIsa()
{
    static const Isa isa = detect();
    return isa;
}

bool processorHasBf16()
{
    static const bool has = detectBf16();
    return has;
}

Isa kernelIsa()
{
    return static_cast<Isa>(
        std::min(static_cast<int>(processorIsa()), gLimit.load(std::memory_order_relaxed)));
}

void setKernelIsaLimit(Isa limit)
{
    gLimit.store(static_cast<int>(limit), std::memory_order_relaxed);
}

const char *isaName(Isa isa)
{
    switch (isa) {
    case Isa::Baseline:
        return "baseline";
    case Isa::Avx2:
        return "avx2";
    case Isa::Avx512:
        return "avx512";
    }
    return "?";
}

} // namespace vm::tensor::kernels
