#pragma once

#include <stdexcept>
#include <string>

namespace vm::tensor {

// Thrown by the array layer for malformed input: impossible shapes, unknown element types,
// damaged safetensors files. The layers above turn it into their own error values.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace vm::tensor
