/*
 * Keeps tensors of doubles in one flat vector with the last axis varying fastest, and computes
 * dense layers, convolutions, normalisation, attention and activations on them with index
 * arithmetic. Parameters turns stored arrays into such tensors by key; the overloads that take it
 * fetch the ".weight" and ".bias" entries and hand them to the overloads that do the sums. Images
 * are laid out (B, H, W, C), so the channels of one position are adjacent. Layers return new
 * tensors and leave the caller's inputs unchanged, which lets a caller keep an earlier result for
 * a residual sum.
 */
#pragma once

// Plain double-precision loops for the layers of the UNet and the autoencoder, written straight
// from their definitions. The tests run a second forward pass through the same parameters with
// these and compare it with the optimised layers.

#include "tensor/Array.h"
#include "tests/support/ReferenceAttention.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vm::nebulith::naive {

// The product of the shape must equal v.size(). Both members are public and nothing checks this
// again after construction, so code that replaces one must keep the other in step.
struct Tensor {
    std::vector<std::int64_t> shape;
    std::vector<double> v;

    Tensor() = default;
    explicit Tensor(std::vector<std::int64_t> s) : shape(std::move(s))
    {
        // Starting from 1 gives an empty shape one element, as for a scalar, while a zero extent
        // gives no elements.
        std::int64_t n = 1;
        for (std::int64_t e : shape)
            n *= e;
        v.assign(static_cast<std::size_t>(n), 0.0);
    }
    std::int64_t size() const { return static_cast<std::int64_t>(v.size()); }
    std::int64_t dim(int axis) const
    {
        // Negative axes count from the end: for shape (2, 3, 4), dim(-1) reads index 2 and returns
        // 4. The axis is not range-checked.
        return shape[static_cast<std::size_t>(axis < 0 ? axis + int(shape.size()) : axis)];
    }
    double &operator[](std::int64_t i) { return v[static_cast<std::size_t>(i)]; }
    double operator[](std::int64_t i) const { return v[static_cast<std::size_t>(i)]; }
};

inline Tensor fromArray(const tensor::Array &a)
{
    // Only the shape survives from this construction, since the zeros are replaced by the array's
    // values on the next line.
    Tensor t(a.shape());
    t.v = a.toVector<double>();
    return t;
}

// The parameters of a module by key, converted to doubles on demand.
class Parameters {
public:
    explicit Parameters(std::map<std::string, tensor::Array> arrays) : m_arrays(std::move(arrays)) {}
    Tensor operator()(const std::string &key) const
    {
        // A missing key throws with its name, so a misnamed layer stops the pass at once. Layers
        // that may be absent are tested with has() first.
        auto it = m_arrays.find(key);
        if (it == m_arrays.end())
            throw std::runtime_error("no parameter " + key);
        // The conversion runs on each call and nothing is cached, so fetch a parameter once into a
        // local before looping over it.
        return fromArray(it->second);
    }
    bool has(const std::string &key) const { return m_arrays.count(key) != 0; }

private:
    std::map<std::string, tensor::Array> m_arrays;
};

// Relabels the axes without moving values. The new shape must have the same element count, which
// is not checked.
inline Tensor reshape(Tensor t, std::vector<std::int64_t> shape)
{
    t.shape = std::move(shape);
    return t;
}

inline Tensor add(const Tensor &a, const Tensor &b)
{
    // Only the element counts are compared, not the shapes; the result takes the shape of a.
    if (a.v.size() != b.v.size())
        throw std::runtime_error("naive add: sizes differ");
    Tensor r = a;
    for (std::size_t i = 0; i < r.v.size(); ++i)
        r.v[i] += b.v[i];
    return r;
}

inline Tensor silu(Tensor t)
{
    // This is x times the logistic sigmoid. For very negative x the exponential becomes infinite
    // and the quotient goes to zero, so no NaN arises from finite input.
    for (double &x : t.v)
        x = x / (1.0 + std::exp(-x));
    return t;
}

// The exact form with the error function, not the tanh approximation, which would differ by more
// than rounding.
inline double gelu(double x)
{
    return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
}

// x (..., in) · wᵀ + b, w (out, in).
inline Tensor linear(const Tensor &x, const Tensor &w, const Tensor *b)
{
    const std::int64_t in = w.dim(1), out = w.dim(0);
    if (x.dim(-1) != in)
        throw std::runtime_error("naive linear: width mismatch");
    // All axes before the last are flattened into rows. For x (2, 3, 4) and w (5, 4) there are 6
    // rows and the result is (2, 3, 5).
    const std::int64_t rows = x.size() / in;
    std::vector<std::int64_t> shape = x.shape;
    shape.back() = out;
    Tensor r(shape);
    for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t o = 0; o < out; ++o) {
            double s = b ? (*b)[o] : 0.0;
            for (std::int64_t k = 0; k < in; ++k)
                s += x[i * in + k] * w[o * in + k];
            r[i * out + o] = s;
        }
    return r;
}

inline Tensor linear(const Parameters &p, const std::string &key, const Tensor &x, bool bias = true)
{
    // With bias left true, a missing ".bias" entry throws; layers stored without one must pass
    // false.
    const Tensor w = p(key + ".weight");
    if (!bias)
        return linear(x, w, nullptr);
    const Tensor b = p(key + ".bias");
    return linear(x, w, &b);
}

// Channels-last convolution: x (B, H, W, Ci), w (Co, kh, kw, Ci), zero padding per side.
inline Tensor conv2d(const Tensor &x, const Tensor &w, const Tensor &b, std::int64_t stride,
                     std::int64_t padTop, std::int64_t padLeft, std::int64_t padBottom, std::int64_t padRight)
{
    const std::int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), Ci = x.dim(3);
    const std::int64_t Co = w.dim(0), kh = w.dim(1), kw = w.dim(2);
    if (w.dim(3) != Ci)
        throw std::runtime_error("naive conv: channel mismatch");
    // Integer division drops a last partial step. With H = 64, one row of padding on each side, a
    // kernel of 3 and stride 2, this is 63 / 2 + 1 = 32.
    const std::int64_t Ho = (H + padTop + padBottom - kh) / stride + 1;
    const std::int64_t Wo = (W + padLeft + padRight - kw) / stride + 1;
    Tensor r({B, Ho, Wo, Co});
    for (std::int64_t n = 0; n < B; ++n)
        for (std::int64_t oy = 0; oy < Ho; ++oy)
            for (std::int64_t ox = 0; ox < Wo; ++ox)
                for (std::int64_t o = 0; o < Co; ++o) {
                    double s = b[o];
                    for (std::int64_t dy = 0; dy < kh; ++dy) {
                        // The input row under kernel row dy, which is negative inside the top
                        // padding. Skipping rows and columns outside the image has the same effect
                        // as adding zeros. The kernel is not flipped.
                        const std::int64_t iy = oy * stride + dy - padTop;
                        if (iy < 0 || iy >= H)
                            continue;
                        for (std::int64_t dx = 0; dx < kw; ++dx) {
                            const std::int64_t ix = ox * stride + dx - padLeft;
                            if (ix < 0 || ix >= W)
                                continue;
                            // Both pointers start at channel 0 of one position, so the innermost
                            // loop walks the Ci adjacent channels of input and kernel together.
                            const double *xp = &x.v[static_cast<std::size_t>(((n * H + iy) * W + ix) * Ci)];
                            const double *wp = &w.v[static_cast<std::size_t>(((o * kh + dy) * kw + dx) * Ci)];
                            for (std::int64_t c = 0; c < Ci; ++c)
                                s += xp[c] * wp[c];
                        }
                    }
                    r[((n * Ho + oy) * Wo + ox) * Co + o] = s;
                }
    return r;
}

inline Tensor conv2d(const Parameters &p, const std::string &key, const Tensor &x, std::int64_t stride,
                     std::int64_t pad)
{
    return conv2d(x, p(key + ".weight"), p(key + ".bias"), stride, pad, pad, pad, pad);
}

// Group normalisation over (B, ..., C) with consecutive channel groups, epsilon 1e-5.
inline Tensor groupNorm(const Tensor &x, std::int64_t groups, const Tensor &scale, const Tensor &bias)
{
    const std::int64_t B = x.dim(0), C = x.dim(-1);
    // C must be a multiple of groups. With C = 320 and 32 groups, per is 10 and group 3 covers
    // channels 30 to 39.
    const std::int64_t positions = x.size() / (B * C), per = C / groups;
    Tensor r = x;
    for (std::int64_t n = 0; n < B; ++n)
        for (std::int64_t g = 0; g < groups; ++g) {
            // Statistics are taken per image and group over all positions, so images in a batch do
            // not affect each other.
            double mean = 0, var = 0;
            for (std::int64_t p = 0; p < positions; ++p)
                for (std::int64_t c = g * per; c < (g + 1) * per; ++c)
                    mean += x[(n * positions + p) * C + c];
            mean /= double(positions * per);
            for (std::int64_t p = 0; p < positions; ++p)
                for (std::int64_t c = g * per; c < (g + 1) * per; ++c) {
                    const double d = x[(n * positions + p) * C + c] - mean;
                    var += d * d;
                }
            var /= double(positions * per);
            // The variance divides by the full count, not count - 1, and epsilon sits inside the
            // root. A constant group has zero variance and comes out as just the bias.
            const double inv = 1.0 / std::sqrt(var + 1e-5);
            for (std::int64_t p = 0; p < positions; ++p)
                for (std::int64_t c = g * per; c < (g + 1) * per; ++c) {
                    // Reads come from x and writes go to r; scale and bias are indexed by the
                    // channel, not by the group.
                    const std::int64_t i = (n * positions + p) * C + c;
                    r[i] = (x[i] - mean) * inv * scale[c] + bias[c];
                }
        }
    return r;
}

inline Tensor groupNorm(const Parameters &p, const std::string &key, const Tensor &x, std::int64_t groups)
{
    return groupNorm(x, groups, p(key + ".weight"), p(key + ".bias"));
}

inline Tensor layerNorm(const Parameters &p, const std::string &key, const Tensor &x)
{
    const Tensor scale = p(key + ".weight"), bias = p(key + ".bias");
    // Each row of C features is normalised by itself, unlike groupNorm, which pools over
    // positions.
    const std::int64_t C = x.dim(-1), rows = x.size() / C;
    Tensor r = x;
    for (std::int64_t i = 0; i < rows; ++i) {
        double mean = 0, var = 0;
        for (std::int64_t c = 0; c < C; ++c)
            mean += x[i * C + c];
        mean /= double(C);
        for (std::int64_t c = 0; c < C; ++c)
            var += (x[i * C + c] - mean) * (x[i * C + c] - mean);
        var /= double(C);
        const double inv = 1.0 / std::sqrt(var + 1e-5);
        for (std::int64_t c = 0; c < C; ++c)
            r[i * C + c] = (x[i * C + c] - mean) * inv * scale[c] + bias[c];
    }
    return r;
}

// Scaled dot-product attention over (B, N, C) queries and (B, M, C) keys and values, split into
// `heads` heads of C / heads features, with an optional additive mask of M entries per key.
inline Tensor attention(const Tensor &q, const Tensor &k, const Tensor &v, std::int64_t heads, double scale)
{
    // N comes from the queries and M from the keys, so self-attention and cross-attention share
    // this function. C must divide evenly by heads, and the caller supplies the scale.
    const std::int64_t B = q.dim(0), N = q.dim(1), C = q.dim(2), M = k.dim(1), d = C / heads;
    Tensor r({B, N, C});
    r.v = test::referenceAttention(q.v, k.v, v.v, {B, heads, N, M, d, d}, scale);
    return r;
}

// Joins two channels-last tensors along the channel axis ([a, b]).
inline Tensor concatChannels(const Tensor &a, const Tensor &b)
{
    // The row count comes from a alone, so b must agree with a on all axes but the last. The order
    // matters to the weights applied afterwards: a's channels come first.
    const std::int64_t ca = a.dim(-1), cb = b.dim(-1), rows = a.size() / ca;
    std::vector<std::int64_t> shape = a.shape;
    shape.back() = ca + cb;
    Tensor r(shape);
    for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t c = 0; c < ca; ++c)
            r[i * (ca + cb) + c] = a[i * ca + c];
        for (std::int64_t c = 0; c < cb; ++c)
            r[i * (ca + cb) + ca + c] = b[i * cb + c];
    }
    return r;
}

// Nearest-neighbour doubling: the halved indices make output rows 0 and 1 both read input row 0,
// and likewise for columns.
inline Tensor upsample2(const Tensor &x)
{
    const std::int64_t B = x.dim(0), H = x.dim(1), W = x.dim(2), C = x.dim(3);
    Tensor r({B, 2 * H, 2 * W, C});
    for (std::int64_t n = 0; n < B; ++n)
        for (std::int64_t y = 0; y < 2 * H; ++y)
            for (std::int64_t xx = 0; xx < 2 * W; ++xx)
                for (std::int64_t c = 0; c < C; ++c)
                    r[((n * 2 * H + y) * 2 * W + xx) * C + c] = x[((n * H + y / 2) * W + xx / 2) * C + c];
    return r;
}

// cos(t·f_i) for all i, then sin(t·f_i), with D/2 frequencies from fmax down to fmin.
inline Tensor sinusoidal(const std::vector<double> &t, std::int64_t D, double fmin, double fmax)
{
    // D must be even and at least 4, because the spacing below divides by half - 1.
    const std::int64_t half = D / 2;
    Tensor r({std::int64_t(t.size()), D});
    for (std::size_t n = 0; n < t.size(); ++n)
        for (std::int64_t i = 0; i < half; ++i) {
            // Frequencies are evenly spaced in the logarithm. At i = 0 the factor is 1 and f is
            // fmax; at i = half - 1 it is 0 and f is fmin.
            const double f = std::exp(std::log(fmin) + (1.0 - double(i) / double(half - 1)) *
                                                           (std::log(fmax) - std::log(fmin)));
            r[std::int64_t(n) * D + i] = std::cos(t[n] * f);
            r[std::int64_t(n) * D + half + i] = std::sin(t[n] * f);
        }
    return r;
}

// Residual block: conv2(SiLU(norm2(conv1(SiLU(norm1(x))) + time projection))) + shortcut(x).
inline Tensor resnet(const Parameters &p, const std::string &key, const Tensor &x, const Tensor *temb,
                     std::int64_t groups)
{
    Tensor y = conv2d(p, key + ".conv1", silu(groupNorm(p, key + ".norm1", x, groups)), 1, 1);
    // The time term is left out when the caller passes no embedding or the block has no projection
    // for it.
    if (temb && p.has(key + ".time_emb_proj.weight")) {
        // The projection gives one value per image and channel, added alike at all positions. It
        // goes in before norm2.
        const Tensor t = linear(p, key + ".time_emb_proj", silu(*temb));
        const std::int64_t B = y.dim(0), C = y.dim(-1), positions = y.size() / (B * C);
        for (std::int64_t n = 0; n < B; ++n)
            for (std::int64_t q = 0; q < positions; ++q)
                for (std::int64_t c = 0; c < C; ++c)
                    y[(n * positions + q) * C + c] += t[n * C + c];
    }
    y = conv2d(p, key + ".conv2", silu(groupNorm(p, key + ".norm2", y, groups)), 1, 1);
    // The stored shortcut is applied as a dense layer over channels, the same as a 1x1
    // convolution. Without it, x must already have as many channels as y, or add throws.
    if (p.has(key + ".conv_shortcut.weight"))
        return add(y, linear(p, key + ".conv_shortcut", x));
    return add(y, x);
}

} // namespace vm::nebulith::naive
