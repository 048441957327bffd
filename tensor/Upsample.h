#pragma once

#include "tensor/Array.h"

namespace vm::tensor {

// Nearest-neighbour upsampling of a channels-last array (batch, height, width, channels) by an
// integer factor: (batch, height · scale, width · scale, channels), each value repeated into a
// scale × scale square. Arrays without exactly four axes, and factors below 1, are refused.
Array upsampleNearest(const Array &x, int scale);

} // namespace vm::tensor
