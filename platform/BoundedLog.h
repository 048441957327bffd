#pragma once

#include <QString>

#include <mutex>

namespace vm {

// The last characters of a child process's output, for error messages. It keeps at most
// `capacity` user-perceived characters (grapheme clusters, so a character is never cut in
// half), however long the process writes. Thread-safe: one thread appends while another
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

private:
    const qsizetype m_capacity;
    mutable std::mutex m_lock;
    // May run up to twice the capacity (in UTF-16 units) before it is cut back, so that
    // a steady stream of small chunks does not pay for a grapheme scan on every append.
    QString m_text;
};

// The last `count` user-perceived characters of `text`.
QString lastCharacters(const QString &text, qsizetype count);

} // namespace vm
