#pragma once

#include "prompt/PromptAssistTypes.h"

#include <QObject>

#include <optional>

namespace vm {

// One running rewrite. It delivers its events in order on the thread that owns it, then
// exactly one `finished` (with the error that ended it, or none for a normal end). It starts on
// the next turn of its thread's event loop, so connect right after making it. Destroying it
// stops the work behind it and nothing more is delivered: a consumer that goes away simply
// deletes its streams (or lets them die with their parent).
class PromptStream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isFinished() const { return m_finished; }

signals:
    void eventArrived(const vm::StreamEvent &event);
    void finished(const std::optional<vm::PromptAssistError> &error);

protected:
    void deliver(const StreamEvent &event)
    {
        if (!m_finished)
            emit eventArrived(event);
    }
    void finish(std::optional<PromptAssistError> error = std::nullopt)
    {
        if (m_finished)
            return;
        m_finished = true;
        emit finished(error);
    }

private:
    bool m_finished = false;
};

} // namespace vm
