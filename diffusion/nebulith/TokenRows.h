#pragma once

#include "diffusion/nebulith/CLIPTokenizer.h"
#include "platform/Expected.h"

#include <cstdint>
#include <vector>

namespace vm::nebulith {

// Token rows as the text encoder reads them: `rows` × `length` ids, row after row.
struct TokenRows {
    std::int64_t rows = 0;
    std::int64_t length = 0;
    std::vector<std::int32_t> ids;

    std::int32_t at(std::int64_t row, std::int64_t token) const { return ids[row * length + token]; }
    bool operator==(const TokenRows &) const = default;
};

// Every row padded at its end with id 0 up to the length of the longest one.
TokenRows padTokenRows(const std::vector<std::vector<std::int32_t>> &rows);

// SDXL joins the outputs of its two text encoders token by token, which needs rows of the same
// shape from both tokenizers; anything else is refused instead of joined.
Status<TokenizerError> checkJoinable(const TokenRows &first, const TokenRows &second);

} // namespace vm::nebulith
