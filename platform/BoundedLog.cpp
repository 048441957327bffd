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

QString lastCodeUnits(const QString &text, qsizetype count)
{
    if (text.size() <= count)
        return text;
    if (count <= 0)
        return {};
    qsizetype from = text.size() - count;
    // Never start on the second half of a surrogate pair.
    if (text[from].isLowSurrogate() && from + 1 < text.size())
        ++from;
    return text.mid(from);
}

BoundedLog::BoundedLog(qsizetype capacity) : m_capacity(capacity)
{
}

qsizetype BoundedLog::maxCodeUnits() const
{
    return maxCodeUnitsPerCharacter * m_capacity;
}

void BoundedLog::append(const QString &text)
{
    std::lock_guard lock(m_lock);
    // A chunk longer than everything kept only contributes its end.
    m_text += lastCodeUnits(text, maxCodeUnits());
    if (m_text.size() > maxCodeUnits()) {
        // Cut by code units first, so that one endless character (a letter followed by
        // millions of combining marks) neither grows without limit nor makes every append
        // rescan it; then cut back to whole characters.
        m_text = lastCharacters(lastCodeUnits(m_text, maxCodeUnits()), m_capacity);
    }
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
