#pragma once

// The standard layers. Parameters start as constant placeholders (zeros; normalisation scales
// ones) that take no memory, because the loaders replace every one of them with update(); they
// keep the element type they are given (16-bit weights stay 16-bit in memory and are computed in
// float32).

#include "tensor/PreparedWeights.h"
#include "tensor/Quantization.h"
#include "tensor/nn/Module.h"

#include <set>

namespace vm::nn {

// A constant array of this shape that shares one element (a broadcast view).
Array placeholder(const Shape &shape, double value = 0.0, Dtype dtype = Dtype::Float32);

// What the owners of linear layers hold: a Linear, or the QuantizedLinear that replaced it.
class LinearLayer : public Module {
public:
    // x (..., inputDims) → (..., outputDims)
    virtual Array operator()(const Array &x) const = 0;
    virtual std::int64_t inputDims() const = 0;
    virtual std::int64_t outputDims() const = 0;
    virtual bool hasBias() const = 0;
    // residual + this(x), residual of the output's shape (a layer's skip connection).
    virtual Array addedTo(const Array &x, const Array &residual) const;
};

// y = x · weightᵀ + bias; keys "weight" (out, in) and "bias" (out).
class Linear : public LinearLayer {
public:
    Linear(std::int64_t inputDims, std::int64_t outputDims, bool bias = true);
    std::string typeName() const override { return "Linear"; }
    Array operator()(const Array &x) const override;
    std::int64_t inputDims() const override { return weight.shape()[1]; }
    std::int64_t outputDims() const override { return weight.shape()[0]; }
    bool hasBias() const override { return bias.valid(); }
    // In float32 the product accumulates onto residual + bias, so that the sum takes no pass of
    // its own.
    Array addedTo(const Array &x, const Array &residual) const override;
    std::shared_ptr<Module> toQuantized(int groupSize, int bits) const override;

    Array weight;
    Array bias; // null without bias
};

// Linear with a weight matrix quantised in groups along its input axis; keys "weight" (uint32
// packed), "scales", "biases" and, with a bias, "bias".
class QuantizedLinear : public LinearLayer {
public:
    QuantizedLinear(const Linear &linear, int groupSize, int bits);
    std::string typeName() const override { return "QuantizedLinear"; }
    Array operator()(const Array &x) const override;
    std::int64_t inputDims() const override { return inputs_; }
    std::int64_t outputDims() const override { return weight.shape()[0]; }
    bool hasBias() const override { return bias.valid(); }
    int groupSize() const { return groupSize_; }
    int bits() const { return bits_; }

    Array weight, scales, biases, bias;

private:
    std::int64_t inputs_;
    int groupSize_, bits_;
};

// What the owners of embeddings hold: an Embedding or a QuantizedEmbedding.
class EmbeddingLayer : public Module {
public:
    // Integer ids (any shape) → (ids..., dims).
    virtual Array operator()(const Array &ids) const = 0;
    // The whole table (count, dims), dequantised when quantised.
    virtual Array table() const = 0;
};

// Key "weight" (count, dims).
class Embedding : public EmbeddingLayer {
public:
    Embedding(std::int64_t count, std::int64_t dims);
    std::string typeName() const override { return "Embedding"; }
    Array operator()(const Array &ids) const override;
    Array table() const override { return weight; }
    std::shared_ptr<Module> toQuantized(int groupSize, int bits) const override;

    Array weight;
};

class QuantizedEmbedding : public EmbeddingLayer {
public:
    QuantizedEmbedding(const Embedding &embedding, int groupSize, int bits);
    std::string typeName() const override { return "QuantizedEmbedding"; }
    Array operator()(const Array &ids) const override;
    Array table() const override;

    Array weight, scales, biases;

private:
    int groupSize_, bits_;
};

// 2-D convolution of channels-last input; keys "weight" (out, kh, kw, in) and "bias" (out).
class Conv2d : public Module {
public:
    Conv2d(std::int64_t inputChannels, std::int64_t outputChannels, int kernelSize, int stride = 1,
           int padding = 0, bool bias = true);
    std::string typeName() const override { return "Conv2d"; }
    Array operator()(const Array &x) const;

    Array weight, bias;
    int stride, padding;
};

// Over the last axis; keys "weight" and "bias" when affine.
class LayerNorm : public Module {
public:
    explicit LayerNorm(std::int64_t dims, float eps = 1e-5f, bool affine = true);
    std::string typeName() const override { return "LayerNorm"; }
    Array operator()(const Array &x) const;

    Array weight, bias;
    float eps;
};

// PyTorch's grouping over channels-last arrays; keys "weight" and "bias" when affine.
class GroupNorm : public Module {
public:
    GroupNorm(int groups, std::int64_t dims, float eps = 1e-5f, bool affine = true);
    std::string typeName() const override { return "GroupNorm"; }
    Array operator()(const Array &x) const;

    Array weight, bias;
    int groups;
    float eps;
};

// The sinusoidal encoding of tensor/Sinusoidal.h as a layer; it has no parameters.
class SinusoidalPositionalEncoding : public Module {
public:
    SinusoidalPositionalEncoding(int dims, float minFrequency, float maxFrequency, float scale = 1.0f,
                                 bool cosineFirst = true);
    std::string typeName() const override { return "SinusoidalPositionalEncoding"; }
    Array operator()(const Array &t) const;

    int dims;
    float minFrequency, maxFrequency, scale;
    bool cosineFirst;
};

// The filter that admits linear layers only (the text encoders' quantisation).
bool isLinearLayer(const std::string &key, const Module &layer);

// Makes now, for every convolution and linear layer of the tree, what their operations derive from
// the weights at the first call (bfloat16 weights reordered for the native kernels; see
// tensor::prepareConv2dWeights), the layers spread over the array layer's threads, so that loading
// a model pays for it rather than its first step. Call after the weights are loaded (and
// quantised). The convolutions in `upsampling` are the ones run through tensor::conv2dUpsampled.
// First it joins the input projections of the attention layers that allow it
// (joinInputProjections in MultiHeadAttention.h).
// Returns the reordered copies, layer by layer, to be kept for a later run; `reuse`, what an
// earlier call returned for the same weights and tree (read back from a file), supplies copies
// that are used in place of reorders where their layout still fits (see tensor/PreparedWeights.h).
tensor::PreparedLayers prepareWeights(Module &module, const std::set<const Module *> &upsampling = {},
                                      const tensor::PreparedLayers *reuse = nullptr);

// Marks the weights of every convolution and linear layer of the tree for bfloat16 products
// (tensor::markHalfProducts), for a model whose weights are kept as the file stores them.
// Input projections joined later stay marked.
void markHalfProducts(const Module &module);

} // namespace vm::nn
