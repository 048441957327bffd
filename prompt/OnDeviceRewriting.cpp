/*
 * Turns the on-device model's availability into user-facing text and runs one rewrite as a prompt
 * stream. A stream starts itself from the event loop, then hands the model and both texts to a
 * separate thread. That thread checks availability, calls the model and sends snapshots and the
 * final outcome back through a relay, so it never touches the stream object directly. The stop
 * source and the relay anchor are the only ties between the two sides, and the destructor cuts
 * both.
 */
#include "prompt/OnDeviceRewriting.h"
#include <QCoreApplication>

#include "platform/Async.h"
#include "platform/MainThreadRelay.h"

#include <QPointer>
#include <QTimer>

#include <mutex>

namespace vm {

std::optional<QString> onDeviceAvailabilityMessage(OnDeviceAvailability availability)
{
    switch (availability) {
    case OnDeviceAvailability::available:
        return std::nullopt;
    case OnDeviceAvailability::systemTooOld:
        return QCoreApplication::translate("vm::OnDeviceRewriting",
                                           "No on-device model is available on this computer.");
    case OnDeviceAvailability::deviceNotEligible:
        return QCoreApplication::translate("vm::OnDeviceRewriting",
                                           "This computer can't run the on-device model.");
    case OnDeviceAvailability::notEnabled:
        return QCoreApplication::translate("vm::OnDeviceRewriting",
                                           "Turn on the on-device model in System Settings to use it.");
    case OnDeviceAvailability::modelNotReady:
        return QCoreApplication::translate("vm::OnDeviceRewriting",
                                           "The on-device model is still downloading. Try again later.");
    // Leaves the switch for the general message below, which also catches a value outside the
    // enumerators.
    case OnDeviceAvailability::unavailable:
        break;
    }
    return QCoreApplication::translate("vm::OnDeviceRewriting",
                                       "No on-device model is available on this computer.");
}

std::optional<QString> onDeviceAvailabilityMessage(const OnDeviceLanguageModel &model)
{
    return onDeviceAvailabilityMessage(model.availability());
}

std::optional<qint64> onDeviceContextSize(const OnDeviceLanguageModel &model)
{
    // A message means the model is unusable, so its size is not asked for.
    if (onDeviceAvailabilityMessage(model))
        return std::nullopt;
    return model.contextSize();
}

namespace {

class OnDeviceStream final : public PromptStream {
public:
    OnDeviceStream(std::shared_ptr<OnDeviceLanguageModel> model, QString systemText, QString userText,
                   QObject *parent)
        : PromptStream(parent), m_anchor(this)
    {
        // Waiting for the event loop lets the caller connect to the returned stream before
        // anything is emitted. With the stream as context, destroying it before that turn means
        // the thread is never started.
        QTimer::singleShot(0, this,
                           [this, model = std::move(model), systemText = std::move(systemText),
                            userText = std::move(userText)]() mutable {
                               start(std::move(model), std::move(systemText), std::move(userText));
                           });
    }

    ~OnDeviceStream() override
    {
        m_stop.request_stop();
        m_anchor.detach();
    }

private:
    void start(std::shared_ptr<OnDeviceLanguageModel> model, QString systemText, QString userText)
    {
        (void)runOnOwnThread([relay = m_anchor.relay(), model = std::move(model),
                              systemText = std::move(systemText), userText = std::move(userText),
                              stop = m_stop.get_token()] {
            // Asked here, on the worker thread, right before use; an unavailable model ends the
            // stream without respond being called.
            if (auto unavailable = onDeviceAvailabilityMessage(*model)) {
                relay->post([message = *unavailable](OnDeviceStream &stream) {
                    stream.finish(PromptAssistError::onDeviceUnavailable(message));
                });
                return;
            }
            QString latest;
            const auto outcome = model->respond(
                systemText, userText,
                [&](const QString &whole) {
                    // Each snapshot replaces the previous one: "Hel" then "Hello" leaves "Hello",
                    // not "HelHello". The posted copy owns its text, since it may run after this
                    // callback returns.
                    latest = whole;
                    relay->post([whole](OnDeviceStream &stream) { stream.deliver(StreamSnapshot{whole}); });
                },
                stop);
            // The model's error takes precedence over a blank answer. A successful run whose last
            // snapshot is " \n", or which gave none, ends as empty; otherwise the error stays
            // unset and the stream finishes normally.
            std::optional<PromptAssistError> error;
            if (!outcome)
                error = PromptAssistError::other(outcome.error().description);
            else if (latest.trimmed().isEmpty())
                error = PromptAssistError::empty();
            relay->post([error](OnDeviceStream &stream) { stream.finish(error); });
        });
    }

    // Detached first thing in the destructor, so that no post races the stream's end.
    RelayAnchor<OnDeviceStream> m_anchor;
    std::stop_source m_stop;
};

} // namespace

PromptStream *streamOnDevice(std::shared_ptr<OnDeviceLanguageModel> model, const QString &systemText,
                             const QString &userText, QObject *parent)
{
    return new OnDeviceStream(std::move(model), systemText, userText, parent);
}

} // namespace vm
