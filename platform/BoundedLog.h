#pragma once

#include <QString>

#include <mutex>

namespace vm {

// The last characters of a child process's output, for error messages. It keeps at most
// `capacity` user-perceived characters (grapheme clusters, so a character is never cut in
// half), however long the process writes, and never more than `maxCodeUnitsPerCharacter`
// UTF-16 units per character of capacity: a character longer than that (hostile output that
// stacks combining marks) is cut. Thread-safe: one thread appends while another
// reads the tail.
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

    static constexpr qsizetype maxCodeUnitsPerCharacter = 4;

private:
    qsizetype maxCodeUnits() const;

    const qsizetype m_capacity;
    mutable std::mutex m_lock;
    // May run up to maxCodeUnits() before it is cut back, so that a steady stream of small
    // chunks does not pay for a grapheme scan on every append.
    QString m_text;
};

// The last `count` user-perceived characters of `text`.
QString lastCharacters(const QString &text, qsizetype count);
// The last `count` UTF-16 units of `text`, one fewer when that would split a surrogate pair.
QString lastCodeUnits(const QString &text, qsizetype count);

} // namespace vm
