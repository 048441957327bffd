#pragma once

// Float32 element-wise kernels over contiguous runs. Every float16/bfloat16/strided operation is
// brought to these in blocks. Built for AVX2/FMA and for plain x86-64, picked at run time.

#include <cstdint>

namespace vm::tensor::kernels {

enum class UnaryOp {
    Negative,
    Abs,
    Square,
    Sqrt,
    Rsqrt,
    Exp,
    Log,
    Sigmoid,
    Erf,
    Tanh,
    Sin,
    Cos,
    Floor,
    Ceil,
    Round,
};
enum class BinaryOp { Add, Subtract, Multiply, Divide, Power, Minimum, Maximum };
enum class CompareOp { Less, LessEqual, Greater, GreaterEqual, Equal, NotEqual };

void unary(UnaryOp op, const float *in, float *out, std::int64_t n);
// strideA/strideB are 1 (a run) or 0 (one value repeated).
void binary(BinaryOp op, const float *a, int strideA, const float *b, int strideB, float *out,
            std::int64_t n);
// min(max(x, low), high); NaN stays NaN.
void clamp(const float *in, float *out, std::int64_t n, float low, float high);
// out = cond ? a : b with each operand a run (stride 1) or one repeated value (stride 0).
void select(const bool *cond, int strideCond, const float *a, int strideA, const float *b, int strideB,
            float *out, std::int64_t n);
void compare(CompareOp op, const float *a, int strideA, const float *b, int strideB, bool *out,
             std::int64_t n);

// Scalar versions of the vector approximations (same results as the kernels), for callers that
// need one value or fuse them into their own loops.
float fastExp(float x);
float fastLog(float x);
float fastErf(float x);
float fastTanh(float x);
float fastSigmoid(float x);

} // namespace vm::tensor::kernels
