#include "prompt/PromptLabModel.h"

#include "core/PromptAgeGuard.h"
#include "platform/Async.h"
#include "prompt/OnDeviceRewriting.h"
#include "prompt/RewritingInstructions.h"

#include <QCoreApplication>

#include <utility>

namespace vm {

namespace {

// The last key read or save of any Prompt Lab, on the GUI thread: each one starts after it, so
// that a read after a save sees the save, also across visits of the screen.
QFuture<void> &lastKeyOperation()
{
    static QFuture<void> last;
    return last;
}

// What a read of the stored key found.
struct KeyRead {
    std::optional<QString> key;
    bool onlyInSession = false;              // the key is one the keyring could not keep
    std::optional<SecretStoreError> failure; // why the keyring could not be read
};

QString keptUntilQuitNotice(const QString &what, const std::optional<SecretStoreError> &failure)
{
    if (!failure)
        return QCoreApplication::translate(
            "PromptLabModel", "The key was not saved in the keyring. It is kept until you quit.");
    return what.arg(keyringFailureReason(*failure));
}

QString unsavedKeyNotice(const std::optional<SecretStoreError> &failure)
{
    return keptUntilQuitNotice(
        QCoreApplication::translate("PromptLabModel",
                                    "The key was not saved in the keyring: %1. It is kept until you quit."),
        failure);
}

QString unreadableKeyringNotice(const SecretStoreError &failure)
{
    return QCoreApplication::translate(
               "PromptLabModel", "The keyring could not be read: %1. A key you enter is kept until you quit.")
        .arg(keyringFailureReason(failure));
}

QString unremovedKeyNotice(const SecretStoreError &failure)
{
    return QCoreApplication::translate("PromptLabModel", "The key could not be removed from the keyring: %1.")
        .arg(keyringFailureReason(failure));
}

QString cutAnswerSentence()
{
    return QCoreApplication::translate("PromptLabModel",
                                       "The answer was longer than %L1 characters; it was cut there.")
        .arg(PromptLabModel::maximumResultLength);
}

// The start of `text`, at most `count` UTF-16 units, never ending inside a surrogate pair.
QString firstUnits(const QString &text, qsizetype count)
{
    if (text.size() <= count)
        return text;
    if (count > 0 && text[count - 1].isHighSurrogate())
        --count;
    return text.left(std::max<qsizetype>(count, 0));
}

bool refusedByAgeGuard(const QString &text)
{
    return PromptAgeGuard::matchedPattern(text).has_value();
}

QString ageGuardSentence()
{
    return message(PromptAgeGuardError::underageDescribed);
}

PromptLabModel::Services withDefaults(PromptLabModel::Services services)
{
    if (!services.secrets)
        services.secrets = defaultSecretStore();
    if (!services.onDeviceModel)
        services.onDeviceModel = defaultOnDeviceLanguageModel();
    if (!services.sessionKeys)
        services.sessionKeys = sessionSecretStore();
    return services;
}

} // namespace

PromptLabModel::PromptLabModel(QObject *parent) : PromptLabModel(Services{}, parent)
{
}

PromptLabModel::PromptLabModel(Services services, QObject *parent)
    : QObject(parent), m_services(withDefaults(std::move(services)))
{
    m_provider = onDeviceAvailability() ? PromptProvider::openRouter : PromptProvider::onDevice;
    m_baseUrl = defaultBaseUrl(PromptProvider::openRouter);
    applyProvider();
    m_derived.add(
        this, [this] { return canRun(); }, &PromptLabModel::canRunChanged);
    m_derived.add(
        this, [this] { return isLoadingKey(); }, &PromptLabModel::isLoadingKeyChanged);
    connect(this, &PromptLabModel::canRunChanged, this, &PromptLabModel::changed);
    connect(this, &PromptLabModel::isLoadingKeyChanged, this, &PromptLabModel::changed);
    connect(this, &PromptLabModel::keyNoticeChanged, this, &PromptLabModel::changed);
    connect(this, &PromptLabModel::changed, this, [this] { m_derived.update(); });
}

void PromptLabModel::setKeyRequestPending(bool pending)
{
    m_keyRequestPending = pending;
    m_derived.update();
}

PromptLabModel::~PromptLabModel() = default;

template <typename T> void PromptLabModel::assign(T &field, const T &value, void (PromptLabModel::*signal)())
{
    if (field == value)
        return;
    field = value;
    emit(this->*signal)();
    emit changed();
}

void PromptLabModel::setProvider(PromptProvider provider)
{
    assign(m_provider, provider, &PromptLabModel::providerChanged);
    applyProvider();
}

void PromptLabModel::setBaseUrl(const QString &baseUrl)
{
    if (baseUrl == m_baseUrl)
        return;
    assign(m_baseUrl, baseUrl, &PromptLabModel::baseUrlChanged);
    // The list came from the old endpoint: a run would send one of its ids to the new one.
    ++m_modelsRequest;
    if (m_provider != PromptProvider::onDevice) {
        setModels({});
        setSelectedModel(std::nullopt);
    }
}

void PromptLabModel::setApiKey(const QString &apiKey)
{
    // What the user types wins over a stored key that is still being read.
    ++m_keyRequest;
    setKeyRequestPending(false);
    if (apiKey != m_apiKey && m_keyOnlyInSession) {
        // A key typed now is not yet the one the keyring failed to keep.
        m_keyOnlyInSession = false;
        emit keyNoticeChanged();
    }
    assign(m_apiKey, apiKey, &PromptLabModel::apiKeyChanged);
    keyBecameKnown();
}

void PromptLabModel::setIdea(const QString &idea)
{
    assign(m_idea, idea, &PromptLabModel::ideaChanged);
}

void PromptLabModel::setTarget(PromptTarget target)
{
    assign(m_target, target, &PromptLabModel::targetChanged);
    setResult(QString());
}

void PromptLabModel::setReasoning(ReasoningEffort reasoning)
{
    assign(m_reasoning, reasoning, &PromptLabModel::reasoningChanged);
}

void PromptLabModel::setSelectedModel(const std::optional<AssistModel> &model)
{
    assign(m_selectedModel, model, &PromptLabModel::selectedModelChanged);
}

void PromptLabModel::setResult(const QString &result)
{
    if (result == m_result)
        return;
    ++m_resultEpoch;
    m_result = result;
    emit resultChanged();
    emit changed();
}

void PromptLabModel::appendToResult(const QString &piece)
{
    const qsizetype room = maximumResultLength - m_result.size();
    m_result += firstUnits(piece, room);
    // Only the result's own signal: nothing derived depends on it, and a stream sends thousands.
    emit resultChanged();
    if (piece.size() > room)
        stopAtLimit();
}

void PromptLabModel::replaceResult(const QString &whole)
{
    setResult(firstUnits(whole, maximumResultLength));
    if (whole.size() > maximumResultLength)
        stopAtLimit();
}

void PromptLabModel::stopAtLimit()
{
    // Called from inside the stream's own signal: let it go on the next turn, unheard.
    if (m_stream) {
        m_stream->disconnect(this);
        m_stream->deleteLater();
        m_stream = nullptr;
    }
    setFailure(cutAnswerSentence());
    endRun();
}

void PromptLabModel::setModels(const std::vector<AssistModel> &models)
{
    assign(m_models, models, &PromptLabModel::modelsChanged);
}

void PromptLabModel::setIsWorking(bool working)
{
    assign(m_isWorking, working, &PromptLabModel::isWorkingChanged);
}

void PromptLabModel::setIsReasoning(bool reasoning)
{
    assign(m_isReasoning, reasoning, &PromptLabModel::isReasoningChanged);
}

void PromptLabModel::setFailure(const std::optional<QString> &failure)
{
    assign(m_failure, failure, &PromptLabModel::failureChanged);
}

void PromptLabModel::applyProvider()
{
    setBaseUrl(defaultBaseUrl(m_provider));
    // Emptied without releasing waiting work: that waits for the new provider's key, if any.
    ++m_keyRequest;
    setKeyRequestPending(false);
    assign(m_apiKey, QString(), &PromptLabModel::apiKeyChanged);
    setKeyNotice(std::nullopt, false);
    if (m_provider == PromptProvider::onDevice) {
        const AssistModel entry = onDeviceAssistModel(onDeviceContextSize(*m_services.onDeviceModel));
        setModels({entry});
        setSelectedModel(entry);
        keyBecameKnown();
        return;
    }
    setModels({});
    setSelectedModel(std::nullopt);
    loadStoredKey();
}

template <typename Work> auto PromptLabModel::runKeyWork(Work work)
{
    // A keyring call may wait for the user to unlock the keyring: long work, in the order asked.
    auto done = runOnOwnThread([previous = lastKeyOperation(), work = std::move(work)]() mutable {
        previous.waitForFinished();
        return work();
    });
    lastKeyOperation() = QFuture<void>(done);
    return done;
}

void PromptLabModel::setKeyNotice(const std::optional<QString> &notice, bool onlyInSession)
{
    if (notice == m_keyNotice && onlyInSession == m_keyOnlyInSession)
        return;
    m_keyNotice = notice;
    m_keyOnlyInSession = onlyInSession;
    emit keyNoticeChanged();
}

void PromptLabModel::loadStoredKey()
{
    const quint64 request = ++m_keyRequest;
    setKeyRequestPending(true);
    auto loaded = runKeyWork([store = m_services.secrets, session = m_services.sessionKeys,
                              account = keychainAccount(m_provider)] {
        KeyRead read;
        auto stored = readApiKey(*store, account);
        if (stored)
            read.key = *stored;
        else
            read.failure = stored.error();
        // A key given this session that the keyring could not keep is newer than any it holds.
        if (auto kept = loadApiKey(*session, account)) {
            read.key = kept;
            read.onlyInSession = true;
        }
        return read;
    });
    continueOn(loaded, this, [this, request](const KeyRead &read) {
        if (request != m_keyRequest) {
            emit keyLoadFinished();
            return;
        }
        setKeyRequestPending(false);
        assign(m_apiKey, read.key.value_or(QString()), &PromptLabModel::apiKeyChanged);
        if (read.onlyInSession)
            setKeyNotice(unsavedKeyNotice(read.failure), true);
        else if (read.failure)
            setKeyNotice(unreadableKeyringNotice(*read.failure), false);
        emit keyLoadFinished();
        keyBecameKnown();
    });
}

void PromptLabModel::whenKeyKnown(std::function<void()> work)
{
    if (m_keyRequestPending)
        m_waitingForKey.push_back(std::move(work));
    else
        work();
}

void PromptLabModel::keyBecameKnown()
{
    // Work may ask for the key again (a provider change starts a new read): take the list first.
    auto waiting = std::exchange(m_waitingForKey, {});
    for (auto &work : waiting)
        whenKeyKnown(std::move(work));
}

PromptAssistClient PromptLabModel::client() const
{
    PromptAssistClient made;
    made.provider = m_provider;
    made.baseUrl = m_baseUrl;
    made.apiKey = m_apiKey;
    made.transferTimeout = m_services.transferTimeout;
    return made;
}

std::optional<QString> PromptLabModel::onDeviceAvailability() const
{
    return onDeviceAvailabilityMessage(*m_services.onDeviceModel);
}

bool PromptLabModel::canRun() const
{
    if (m_isWorking || !m_selectedModel)
        return false;
    if (m_provider == PromptProvider::onDevice && onDeviceAvailability())
        return false;
    if (trimmedSpacesAndTabs(m_idea).isEmpty())
        return false;
    return !refusedByAgeGuard(m_idea);
}

void PromptLabModel::storeApiKey()
{
    // While the stored key is still being read the field is empty only because of that read;
    // saving it now would erase the stored key.
    if (m_provider == PromptProvider::onDevice || m_keyRequestPending)
        return;
    const PromptProvider provider = m_provider;
    const QString key = m_apiKey;
    auto saved = runKeyWork([store = m_services.secrets, session = m_services.sessionKeys, key,
                             account = keychainAccount(provider)]() -> std::optional<SecretStoreError> {
        auto stored = saveApiKey(*store, key, account);
        // What the keyring keeps, or an empty key, ends the session's copy; a key it could not
        // keep goes on working until the application quits.
        if (stored || key.isEmpty())
            (void)saveApiKey(*session, QString(), account);
        else
            (void)saveApiKey(*session, key, account);
        if (stored)
            return std::nullopt;
        return stored.error();
    });
    continueOn(saved, this, [this, provider, key](const std::optional<SecretStoreError> &failure) {
        // A save answered after the provider changed speaks of a key no longer shown.
        if (provider == m_provider) {
            if (!failure)
                setKeyNotice(std::nullopt, false);
            else if (key.isEmpty())
                setKeyNotice(unremovedKeyNotice(*failure), false);
            else
                setKeyNotice(unsavedKeyNotice(failure), key == m_apiKey);
        }
        emit keySaveFinished();
    });
}

void PromptLabModel::loadModels()
{
    setIsWorking(true);
    setFailure(std::nullopt);
    whenKeyKnown([this] { fetchModels(); });
}

void PromptLabModel::fetchModels()
{
    const quint64 request = m_modelsRequest;
    client().fetchModels(this, [this, request](Expected<std::vector<AssistModel>, PromptAssistError> models) {
        if (request != m_modelsRequest) {
            // Answered by an endpoint no longer chosen.
            setIsWorking(false);
            return;
        }
        if (!models) {
            setFailure(redactKey(message(models.error()), m_apiKey));
            setIsWorking(false);
            return;
        }
        setModels(*models);
        if (!m_selectedModel && !m_models.empty())
            setSelectedModel(m_models.front());
        setIsWorking(false);
    });
}

void PromptLabModel::run()
{
    if (!m_selectedModel)
        return;
    if (refusedByAgeGuard(m_idea)) {
        setFailure(ageGuardSentence());
        return;
    }
    setIsWorking(true);
    setIsReasoning(false);
    setFailure(std::nullopt);
    setResult(QString());
    whenKeyKnown([this] { openStream(); });
}

void PromptLabModel::openStream()
{
    // A provider chosen while the key was read resets the selection: nothing to run then.
    if (!m_selectedModel) {
        endRun();
        return;
    }
    PromptStream *stream = nullptr;
    if (m_provider == PromptProvider::onDevice) {
        stream = streamOnDevice(m_services.onDeviceModel, systemPrompt(m_target), m_idea, this);
    } else {
        const ReasoningEffort effort =
            m_selectedModel->supportsReasoning ? m_reasoning : ReasoningEffort::off;
        stream = client().streamChat(m_selectedModel->id, cloudSystemPrompt(m_target), m_idea, effort, this);
    }
    m_stream = stream;
    connect(stream, &PromptStream::eventArrived, this, [this](const StreamEvent &event) {
        if (const auto *text = std::get_if<StreamText>(&event)) {
            setIsReasoning(false);
            appendToResult(text->piece);
        } else if (const auto *snapshot = std::get_if<StreamSnapshot>(&event)) {
            setIsReasoning(false);
            replaceResult(snapshot->whole);
        } else {
            setIsReasoning(true);
        }
    });
    connect(stream, &PromptStream::finished, this,
            [this, stream](const std::optional<PromptAssistError> &error) {
                stream->deleteLater();
                if (m_stream == stream)
                    m_stream = nullptr;
                streamEnded(error);
            });
}

void PromptLabModel::streamEnded(const std::optional<PromptAssistError> &error)
{
    if (error) {
        setFailure(redactKey(message(*error), m_apiKey));
        endRun();
        return;
    }
    setResult(cleanOutput(m_target, m_result));
    if (refusedByAgeGuard(m_result)) {
        setResult(QString());
        setFailure(ageGuardSentence());
    }
    endRun();
}

void PromptLabModel::endRun()
{
    setIsWorking(false);
    setIsReasoning(false);
}

} // namespace vm
