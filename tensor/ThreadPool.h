#pragma once

#include <cstdint>
#include <functional>

namespace vm::tensor {

// The array layer's worker threads, shared by every kernel (element-wise loops, reductions,
// matrix products, random draws). One pool, sized to the machine, so that kernels never
// oversubscribe the cores; the BLAS library itself runs single-threaded inside its chunks.

// Number of threads the kernels use (the calling thread included). Defaults to the cores this
// process may run on.
int threadCount();
// Sets the number of threads (at least 1). Call it between operations, not during one.
void setThreadCount(int count);

// Calls fn(chunkBegin, chunkEnd) for consecutive chunks that cover [begin, end): every chunk but
// the last holds `grain` items. The boundaries depend only on begin, end and grain, never on the
// number of threads, so a reduction that combines per-chunk results in chunk order gives bitwise
// identical results with any thread count. The calling thread takes part and the call returns when every
// chunk is done. A call made from inside a chunk runs serially on that thread. Exceptions thrown by fn are
// rethrown here.
void parallelFor(std::int64_t begin, std::int64_t end, std::int64_t grain,
                 const std::function<void(std::int64_t, std::int64_t)> &fn);

// The chunks parallelFor would make: ceil((end - begin) / grain), at least 1 for a non-empty range.
std::int64_t chunkCount(std::int64_t begin, std::int64_t end, std::int64_t grain);

// True on a thread that is running a chunk of parallelFor (nested calls run serially there).
bool insideParallelRegion();

} // namespace vm::tensor
