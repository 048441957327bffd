#include "platform/BoundedLog.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <numeric>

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

void BoundedLog::push(QStringView character)
{
    // An overlong character is kept as pieces that each count as one, never splitting a
    // surrogate pair.
    while (!character.isEmpty()) {
        qsizetype size = std::min(character.size(), maxCodeUnitsPerCharacter);
        if (size < character.size() && character[size - 1].isHighSurrogate())
            --size;
        m_text += character.first(size);
        m_lengths.push_back(size);
        character = character.sliced(size);
    }
}

void BoundedLog::append(const QString &text)
{
    if (text.isEmpty() || m_capacity <= 0)
        return;
    std::lock_guard lock(m_lock);
    // A chunk this long alone makes more characters than are kept, and a unit more lets the
    // character cut at its start be dropped with the rest.
    const qsizetype enough = m_capacity * maxCodeUnitsPerCharacter + maxCodeUnitsPerCharacter;
    QString joined;
    if (text.size() >= enough) {
        joined = lastCodeUnits(text, enough);
        m_text.clear();
        m_start = 0;
        m_lengths.clear();
    } else {
        // The last character kept is scanned again with the new text, as the text may go on
        // with more of it (a combining mark, the rest of an emoji sequence).
        const qsizetype last = m_lengths.empty() ? 0 : m_lengths.back();
        if (last > 0)
            m_lengths.pop_back();
        joined = m_text.right(last) + text;
        m_text.chop(last);
    }

    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, joined);
    qsizetype from = 0;
    for (qsizetype to = finder.toNextBoundary(); to > from; to = finder.toNextBoundary()) {
        push(QStringView(joined).sliced(from, to - from));
        from = to;
    }

    qsizetype dropped = 0;
    while (qsizetype(m_lengths.size()) > m_capacity) {
        dropped += m_lengths.front();
        m_lengths.pop_front();
    }
    m_start += dropped;
    if (m_start > m_text.size() / 2) {
        m_text.remove(0, m_start);
        m_start = 0;
    }
}

QString BoundedLog::text() const
{
    std::lock_guard lock(m_lock);
    return kept().toString();
}

QString BoundedLog::tail(qsizetype count) const
{
    std::lock_guard lock(m_lock);
    const qsizetype characters = std::clamp(count, qsizetype(0), qsizetype(m_lengths.size()));
    const qsizetype units = std::accumulate(m_lengths.end() - characters, m_lengths.end(), qsizetype(0));
    return kept().last(units).toString();
}

bool BoundedLog::isEmpty() const
{
    std::lock_guard lock(m_lock);
    return m_lengths.empty();
}

} // namespace vm
