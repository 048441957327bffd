#pragma once

#include "platform/Observable.h"
#include "platform/OnDeviceLanguageModel.h"
#include "platform/SecretStore.h"
#include "prompt/PromptAssistClient.h"
#include "prompt/PromptAssistTypes.h"

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vm {

// The state of the Prompt Lab: which provider and model rewrite the idea, the endpoint and key
// of a cloud provider, the idea, the target workspace, the reasoning effort, the result as it
// streams in, and whether work runs and what went wrong. Lives on the GUI thread; each field has
// its own change signal (and `changed` follows any of them), emitted only when the value really
// changes, except that every appended text piece notifies.
//
// A streamed answer arrives in thousands of pieces: an appended piece announces only
// `resultChanged` (nothing derived depends on the result), and `resultEpoch()` tells a view
// whether the result grew from what it showed or was replaced, so that it can show each piece
// at the cost of the piece. The result is capped at `maximumResultLength`; an answer that goes
// past it is cut there, its stream stopped, and the cut said in `failure`.
//
// Keys live in the secret store, read and written as long work, one operation at a time in the
// order asked: applying a cloud provider empties the key field at once and fills it when the
// stored key has been read, unless the user typed a key or switched provider meanwhile. A key
// the store could not keep (no keyring service running, access refused) is kept in memory for
// the rest of the session, and `keyNotice` says so.
//
// Running work (a model list, a rewrite) belongs to this object: destroying it aborts the work
// and nothing is delivered afterwards.
class PromptLabModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(vm::PromptProvider provider READ provider WRITE setProvider NOTIFY providerChanged)
    Q_PROPERTY(QString baseUrl READ baseUrl WRITE setBaseUrl NOTIFY baseUrlChanged)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)
    Q_PROPERTY(QString idea READ idea WRITE setIdea NOTIFY ideaChanged)
    Q_PROPERTY(QString result READ result NOTIFY resultChanged)
    Q_PROPERTY(vm::PromptTarget target READ target WRITE setTarget NOTIFY targetChanged)
    Q_PROPERTY(vm::ReasoningEffort reasoning READ reasoning WRITE setReasoning NOTIFY reasoningChanged)
    Q_PROPERTY(std::vector<vm::AssistModel> models READ models NOTIFY modelsChanged)
    Q_PROPERTY(std::optional<vm::AssistModel> selectedModel READ selectedModel WRITE setSelectedModel NOTIFY
                   selectedModelChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(bool isReasoning READ isReasoning NOTIFY isReasoningChanged)
    Q_PROPERTY(std::optional<QString> failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(bool canRun READ canRun NOTIFY canRunChanged)
    Q_PROPERTY(bool isLoadingKey READ isLoadingKey NOTIFY isLoadingKeyChanged)
    Q_PROPERTY(std::optional<QString> keyNotice READ keyNotice NOTIFY keyNoticeChanged)

public:
    struct Services {
        std::shared_ptr<SecretStore> secrets;                 // default: the desktop's secret service
        std::shared_ptr<OnDeviceLanguageModel> onDeviceModel; // default: the system's (none on Linux)
        std::chrono::milliseconds transferTimeout = std::chrono::seconds(240);
        std::shared_ptr<SecretStore> sessionKeys =
            nullptr; // keys `secrets` could not keep; default: the process's
    };

    // Far more than any prompt; a longer answer is a runaway model or a hostile server.
    static constexpr qsizetype maximumResultLength = 100'000;

    explicit PromptLabModel(QObject *parent = nullptr);
    explicit PromptLabModel(Services services, QObject *parent = nullptr);
    ~PromptLabModel() override;

    PromptProvider provider() const { return m_provider; }
    QString baseUrl() const { return m_baseUrl; }
    QString apiKey() const { return m_apiKey; }
    QString idea() const { return m_idea; }
    QString result() const { return m_result; }
    PromptTarget target() const { return m_target; }
    ReasoningEffort reasoning() const { return m_reasoning; }
    const std::vector<AssistModel> &models() const { return m_models; }
    std::optional<AssistModel> selectedModel() const { return m_selectedModel; }
    bool isWorking() const { return m_isWorking; }
    bool isReasoning() const { return m_isReasoning; }
    std::optional<QString> failure() const { return m_failure; }
    // Changes whenever the result is replaced (emptied, cleaned, a snapshot), never when a piece
    // is appended: a view that showed the result at the same epoch shows it whole by appending
    // what follows.
    quint64 resultEpoch() const { return m_resultEpoch; }
    // Why the key in the field is not (or cannot be) kept in the keyring; none when it is, or
    // when nothing was tried yet.
    std::optional<QString> keyNotice() const { return m_keyNotice; }
    // True when the key in the field is one the keyring could not keep.
    bool keyOnlyInSession() const { return m_keyOnlyInSession; }

    // Stores the provider and applies it, even when it is the provider already chosen.
    void setProvider(PromptProvider provider);
    // A new endpoint empties a cloud provider's model list and selection, and drops a list
    // still being fetched from the old one.
    void setBaseUrl(const QString &baseUrl);
    void setApiKey(const QString &apiKey); // as typed; an unfinished read of the stored key is dropped
    void setIdea(const QString &idea);
    // Stores the target and empties the result, even when it is the target already chosen.
    void setTarget(PromptTarget target);
    void setReasoning(ReasoningEffort reasoning);
    void setSelectedModel(const std::optional<AssistModel> &model);

    // Brings base URL, key, model list and selection in line with the provider.
    void applyProvider();
    PromptAssistClient client() const;
    bool canRun() const;
    // The on-device model's availability message (none when it can be used).
    std::optional<QString> onDeviceAvailability() const;
    // Saves the key field for the current cloud provider (an empty field removes the stored key);
    // does nothing while the stored key is still being read. The stored key is replaced in one
    // step, so a failed save keeps the old one in the keyring; the typed key is then kept for
    // the session and `keyNotice` says why it was not saved.
    void storeApiKey();
    void loadModels();
    void run();
    void endRun();

    // True while a read of the stored key for the current provider has not come back. A run or
    // a model load asked for meanwhile becomes working at once and sends its request when the
    // key is known (read, or typed over), so that it never goes out with the empty field.
    bool isLoadingKey() const { return m_keyRequestPending; }

signals:
    void providerChanged();
    void baseUrlChanged();
    void apiKeyChanged();
    void ideaChanged();
    void resultChanged();
    void targetChanged();
    void reasoningChanged();
    void modelsChanged();
    void selectedModelChanged();
    void isWorkingChanged();
    void isReasoningChanged();
    void failureChanged();
    void canRunChanged();
    void isLoadingKeyChanged();
    void keyNoticeChanged();
    // After any property changed, following its own signal.
    void changed();
    // A read of the stored key came back (applied or not).
    void keyLoadFinished();
    // A save asked for by storeApiKey() came back (stored or not).
    void keySaveFinished();

private:
    template <typename T> void assign(T &field, const T &value, void (PromptLabModel::*signal)());
    void setResult(const QString &result);
    void appendToResult(const QString &piece);
    void replaceResult(const QString &whole);
    void stopAtLimit();
    void setModels(const std::vector<AssistModel> &models);
    void setIsWorking(bool working);
    void setIsReasoning(bool reasoning);
    void setFailure(const std::optional<QString> &failure);
    void loadStoredKey();
    void streamEnded(const std::optional<PromptAssistError> &error);
    void whenKeyKnown(std::function<void()> work);
    void keyBecameKnown();
    void fetchModels();
    void openStream();
    template <typename Work> auto runKeyWork(Work work);
    void setKeyNotice(const std::optional<QString> &notice, bool onlyInSession);

    void setKeyRequestPending(bool pending);

    Services m_services;
    PromptProvider m_provider = PromptProvider::openRouter;
    QString m_baseUrl;
    QString m_apiKey;
    QString m_idea;
    QString m_result;
    PromptTarget m_target = PromptTarget::qwen;
    ReasoningEffort m_reasoning = ReasoningEffort::off;
    std::vector<AssistModel> m_models;
    std::optional<AssistModel> m_selectedModel;
    bool m_isWorking = false;
    bool m_isReasoning = false;
    std::optional<QString> m_failure;
    quint64 m_resultEpoch = 0;
    QPointer<PromptStream> m_stream;
    std::optional<QString> m_keyNotice;
    bool m_keyOnlyInSession = false;
    QFuture<void> m_keyWork; // the last key read or save; the next one starts after it

    quint64 m_modelsRequest = 0; // counts endpoint changes; a list fetched before one is dropped
    quint64 m_keyRequest = 0;    // the read whose answer may still fill the key field
    bool m_keyRequestPending = false;
    std::vector<std::function<void()>> m_waitingForKey; // work asked for while the key was read
    DerivedValues m_derived;                            // canRun, isLoadingKey
};

} // namespace vm
