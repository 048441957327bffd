#pragma once

// Branch-free float approximations that the compiler vectorises (Cephes-style polynomials).
// Internal to the array layer's kernels; inline so that every instruction-set clone gets its own.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vm::tensor::kernels::math {

inline float expApprox(float x)
{
    // exp(x) = 2^n · exp(r), n = round(x / ln 2), |r| ≤ ln 2 / 2.
    const float hi = 88.3762626647949f; // keeps 2^n finite; exp overflows just above 88.72
    const float lo = -87.3365448f;      // below it the result would be subnormal: flushed to 0
    const float xc = x > hi ? hi : (x < lo ? lo : x);
    const float shifter = 12582912.0f; // 1.5 · 2^23: adding it rounds to an integer in the low bits
    const float kf = xc * 1.44269504088896341f + shifter;
    const std::int32_t n = std::bit_cast<std::int32_t>(kf) - std::bit_cast<std::int32_t>(shifter);
    const float nf = kf - shifter;
    float r = xc - nf * 0.693359375f;
    r = r - nf * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = p * r * r + r + 1.0f;
    const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
    float result = y * scale;
    result = x > 88.7228391f ? std::numeric_limits<float>::infinity() : result;
    result = x < lo ? 0.0f : result;
    return x != x ? x : result;
}

inline float logApprox(float x)
{
    // log(x) = e · ln 2 + log(m), m in [sqrt(1/2), sqrt(2)).
    const bool denormal = x < 1.17549435e-38f;
    const float xs = denormal ? x * 8388608.0f : x; // 2^23
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(xs);
    std::int32_t e = static_cast<std::int32_t>((bits >> 23) & 0xff) - 126 - (denormal ? 23 : 0);
    float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u); // [0.5, 1)
    const bool small = m < 0.707106781186547524f;
    e = small ? e - 1 : e;
    m = small ? m + m - 1.0f : m - 1.0f;
    const float z = m * m;
    float p = 7.0376836292e-2f;
    p = p * m - 1.1514610310e-1f;
    p = p * m + 1.1676998740e-1f;
    p = p * m - 1.2420140846e-1f;
    p = p * m + 1.4249322787e-1f;
    p = p * m - 1.6668057665e-1f;
    p = p * m + 2.0000714765e-1f;
    p = p * m - 2.4999993993e-1f;
    p = p * m + 3.3333331174e-1f;
    float y = p * m * z;
    const float ef = static_cast<float>(e);
    y += ef * -2.12194440e-4f;
    y -= 0.5f * z;
    float result = m + y + ef * 0.693359375f;
    result = x == 0.0f ? -std::numeric_limits<float>::infinity() : result;
    result = x < 0.0f ? std::numeric_limits<float>::quiet_NaN() : result;
    result = x == std::numeric_limits<float>::infinity() ? x : result;
    return x != x ? x : result;
}

inline float erfApprox(float x)
{
    // Rational minimax approximation on [-4, 4]; erf is ±1 in float beyond.
    const float xc = x > 4.0f ? 4.0f : (x < -4.0f ? -4.0f : x);
    const float x2 = xc * xc;
    float p = -2.72614225801306e-10f;
    p = p * x2 + 2.77068142495902e-08f;
    p = p * x2 - 2.10102402082508e-06f;
    p = p * x2 - 5.69250639462346e-05f;
    p = p * x2 - 7.34990630326855e-04f;
    p = p * x2 - 2.95459980854025e-03f;
    p = p * x2 - 1.60960333262415e-02f;
    float q = -1.45660718464996e-05f;
    q = q * x2 - 2.13374055278905e-04f;
    q = q * x2 - 1.68282697438203e-03f;
    q = q * x2 - 7.37332916720468e-03f;
    q = q * x2 - 1.42647390514189e-02f;
    const float result = xc * p / q;
    return x != x ? x : result;
}

inline float tanhApprox(float x)
{
    const float ax = std::fabs(x);
    // Near zero: odd polynomial; elsewhere 1 - 2 / (exp(2|x|) + 1).
    const float s = x * x;
    float p = -5.70498872745e-3f;
    p = p * s + 2.06390887954e-2f;
    p = p * s - 5.37397155531e-2f;
    p = p * s + 1.33314422036e-1f;
    p = p * s - 3.33332819422e-1f;
    const float small = p * s * x + x;
    const float big = 1.0f - 2.0f / (expApprox(2.0f * ax) + 1.0f);
    const float signedBig = x < 0.0f ? -big : big;
    return ax < 0.625f ? small : signedBig;
}

inline float sigmoidApprox(float x)
{
    return 1.0f / (1.0f + expApprox(-x));
}

// sin or cos for |x| up to 8192 (larger arguments are handed to the C library by the caller).
inline float sinCosApprox(float x, bool cosine)
{
    float ax = std::fabs(x);
    ax = ax <= 8192.0f ? ax : 0.0f; // NaN and large arguments are fixed up by the caller
    std::int32_t j = static_cast<std::int32_t>(ax * 1.27323954473516f); // 4/π
    j = (j + 1) & ~1;
    const float y = static_cast<float>(j);
    float z = ((ax - y * 0.78515625f) - y * 2.4187564849853515625e-4f) - y * 3.77489497744594108e-8f;
    const std::int32_t quadrant = cosine ? j + 2 : j; // cos(x) = sin(x + π/2)
    const float zz = z * z;
    float sinPoly = -1.9515295891e-4f;
    sinPoly = sinPoly * zz + 8.3321608736e-3f;
    sinPoly = sinPoly * zz - 1.6666654611e-1f;
    sinPoly = sinPoly * zz * z + z;
    float cosPoly = 2.443315711809948e-5f;
    cosPoly = cosPoly * zz - 1.388731625493765e-3f;
    cosPoly = cosPoly * zz + 4.166664568298827e-2f;
    cosPoly = cosPoly * zz * zz - 0.5f * zz + 1.0f;
    float r = (quadrant & 2) != 0 ? cosPoly : sinPoly;
    // Sign from the quadrant, and for sine from x itself; as bit operations, which vectorise.
    std::uint32_t sign = (static_cast<std::uint32_t>(quadrant) & 4u) << 29;
    if (!cosine)
        sign ^= std::bit_cast<std::uint32_t>(x) & 0x80000000u;
    r = std::bit_cast<float>(std::bit_cast<std::uint32_t>(r) ^ sign);
    return r;
}

} // namespace vm::tensor::kernels::math
