#pragma once

#include <QString>

#include <deque>
#include <mutex>

namespace vm {

// The last characters of a child process's output, for error messages. It keeps the last
// `capacity` user-perceived characters (grapheme clusters, so a character is never cut in half
// and an emoji sequence counts once), however long the process writes and however its output
// is cut into chunks: a character split across two appends is joined again. A single character
// longer than `maxCodeUnitsPerCharacter` UTF-16 units (hostile output that stacks combining
// marks without end) counts as one character per that many units, so the kept text never
// exceeds `capacity * maxCodeUnitsPerCharacter` units. Thread-safe: one thread appends while
// another reads the tail.
class BoundedLog {
public:
    explicit BoundedLog(qsizetype capacity);

    void append(const QString &text);
    // The kept text: the last `capacity` characters written.
    QString text() const;
    // The last `count` characters of the kept text (all of it when it is shorter).
    QString tail(qsizetype count) const;
    bool isEmpty() const;
    qsizetype capacity() const { return m_capacity; }

    // Longer than any character a terminal draws (the longest emoji sequences take 19 units).
    static constexpr qsizetype maxCodeUnitsPerCharacter = 32;

private:
    void push(QStringView character);
    // The kept text from its first character on.
    QStringView kept() const { return QStringView(m_text).mid(m_start); }

    const qsizetype m_capacity;
    mutable std::mutex m_lock;
    // Characters dropped from the front stay in m_text before m_start until they make up half
    // of it, so that a stream of small appends does not move the whole text each time.
    QString m_text;
    qsizetype m_start = 0;
    // The length in UTF-16 units of each kept character, oldest first.
    std::deque<qsizetype> m_lengths;
};

// The last `count` user-perceived characters of `text`.
QString lastCharacters(const QString &text, qsizetype count);
// The last `count` UTF-16 units of `text`, one fewer when that would split a surrogate pair.
QString lastCodeUnits(const QString &text, qsizetype count);

} // namespace vm
