#include "prompt/OnDeviceRewriting.h"

#include "platform/Async.h"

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
        return QStringLiteral("No on-device model is available on this computer.");
    case OnDeviceAvailability::deviceNotEligible:
        return QStringLiteral("This computer can't run the on-device model.");
    case OnDeviceAvailability::notEnabled:
        return QStringLiteral("Turn on the on-device model in System Settings to use it.");
    case OnDeviceAvailability::modelNotReady:
        return QStringLiteral("The on-device model is still downloading. Try again later.");
    case OnDeviceAvailability::unavailable:
        break;
    }
    return QStringLiteral("No on-device model is available on this computer.");
}

std::optional<QString> onDeviceAvailabilityMessage(const OnDeviceLanguageModel &model)
{
    return onDeviceAvailabilityMessage(model.availability());
}

std::optional<qint64> onDeviceContextSize(const OnDeviceLanguageModel &model)
{
    if (onDeviceAvailabilityMessage(model))
        return std::nullopt;
    return model.contextSize();
}

namespace {

class OnDeviceStream final : public PromptStream {
public:
    // What the generating thread shares with the stream. The stream detaches itself under the
    // lock before it dies, so a post can never race its destruction.
    struct Link {
        std::mutex mutex;
        OnDeviceStream *stream = nullptr;

        template <typename Function> void post(Function &&function)
        {
            std::lock_guard lock(mutex);
            if (stream)
                QMetaObject::invokeMethod(stream, std::forward<Function>(function), Qt::QueuedConnection);
        }
    };

    OnDeviceStream(std::shared_ptr<OnDeviceLanguageModel> model, QString systemText, QString userText,
                   QObject *parent)
        : PromptStream(parent), m_link(std::make_shared<Link>())
    {
        m_link->stream = this;
        QTimer::singleShot(0, this,
                           [this, model = std::move(model), systemText = std::move(systemText),
                            userText = std::move(userText)]() mutable {
                               start(std::move(model), std::move(systemText), std::move(userText));
                           });
    }

    ~OnDeviceStream() override
    {
        m_stop.request_stop();
        std::lock_guard lock(m_link->mutex);
        m_link->stream = nullptr;
    }

private:
    void start(std::shared_ptr<OnDeviceLanguageModel> model, QString systemText, QString userText)
    {
        (void)runInBackground([link = m_link, model = std::move(model), systemText = std::move(systemText),
                               userText = std::move(userText), stop = m_stop.get_token()] {
            if (auto unavailable = onDeviceAvailabilityMessage(*model)) {
                link->post([link, message = *unavailable] {
                    link->stream->finish(PromptAssistError::onDeviceUnavailable(message));
                });
                return;
            }
            QString latest;
            const auto outcome = model->respond(
                systemText, userText,
                [&](const QString &whole) {
                    latest = whole;
                    link->post([link, whole] { link->stream->deliver(StreamSnapshot{whole}); });
                },
                stop);
            std::optional<PromptAssistError> error;
            if (!outcome)
                error = PromptAssistError::other(outcome.error().description);
            else if (latest.trimmed().isEmpty())
                error = PromptAssistError::empty();
            link->post([link, error] { link->stream->finish(error); });
        });
    }

    std::shared_ptr<Link> m_link;
    std::stop_source m_stop;
};

} // namespace

PromptStream *streamOnDevice(std::shared_ptr<OnDeviceLanguageModel> model, const QString &systemText,
                             const QString &userText, QObject *parent)
{
    return new OnDeviceStream(std::move(model), systemText, userText, parent);
}

} // namespace vm
