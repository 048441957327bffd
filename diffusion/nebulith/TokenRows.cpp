/*
 * Packs token id lists of unequal length into one flat row-major grid, and compares the shapes of
 * two such grids before two encoders' outputs are joined.
 */
#include "diffusion/nebulith/TokenRows.h"

#include <algorithm>

namespace vm::nebulith {

TokenRows padTokenRows(const std::vector<std::vector<std::int32_t>> &rows)
{
    std::size_t length = 0;
    for (const auto &row : rows)
        length = std::max(length, row.size());
    TokenRows padded;
    padded.rows = static_cast<std::int64_t>(rows.size());
    padded.length = static_cast<std::int64_t>(length);
    // The fill is the padding: lists of 3 and 5 ids give length 5, and the first row keeps two
    // trailing zeros. No lists give an empty grid.
    padded.ids.assign(rows.size() * length, 0);
    for (std::size_t r = 0; r < rows.size(); ++r)
        std::copy(rows[r].begin(), rows[r].end(),
                  padded.ids.begin() + static_cast<std::ptrdiff_t>(r * length));
    return padded;
}

Status<TokenizerError> checkJoinable(const TokenRows &first, const TokenRows &second)
{
    if (first.rows != second.rows)
        return vm::unexpected(
            TokenizerError{TokenizerError::Kind::rowCountMismatch, {}, first.rows, second.rows});
    if (first.length != second.length)
        return vm::unexpected(
            TokenizerError{TokenizerError::Kind::tokenCountMismatch, {}, first.length, second.length});
    return Ok{};
}

} // namespace vm::nebulith
