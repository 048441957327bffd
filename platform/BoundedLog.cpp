#include "platform/BoundedLog.h"

#include <QTextBoundaryFinder>

namespace vm {

QString lastCharacters(const QString &text, qsizetype count)
{
    // A grapheme takes at least one UTF-16 unit, so a text this short has no more.
    if (text.size() <= count)
        return text;
    if (count <= 0)
        return {};
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    for (qsizetype taken = 0; taken < count; ++taken) {
        if (finder.toPreviousBoundary() <= 0)
            return text;
    }
    return text.mid(finder.position());
}

BoundedLog::BoundedLog(qsizetype capacity) : m_capacity(capacity)
{
}

void BoundedLog::append(const QString &text)
{
    std::lock_guard lock(m_lock);
    m_text += text;
    if (m_text.size() > 2 * m_capacity)
        m_text = lastCharacters(m_text, m_capacity);
}

QString BoundedLog::text() const
{
    std::lock_guard lock(m_lock);
    return lastCharacters(m_text, m_capacity);
}

QString BoundedLog::tail(qsizetype count) const
{
    std::lock_guard lock(m_lock);
    return lastCharacters(m_text, std::min(count, m_capacity));
}

bool BoundedLog::isEmpty() const
{
    std::lock_guard lock(m_lock);
    return m_text.isEmpty();
}

} // namespace vm
