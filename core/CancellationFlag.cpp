/*
 * Both methods take the same mutex, so a poll sees a finished cancel.
 */
#include "core/CancellationFlag.h"

namespace vm {

void CancellationFlag::cancel()
{
    std::lock_guard lock(m_lock);
    m_storage = true;
}

bool CancellationFlag::isCancelled() const
{
    std::lock_guard lock(m_lock);
    return m_storage;
}

} // namespace vm
