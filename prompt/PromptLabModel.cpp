#include "prompt/PromptLabModel.h"

#include "core/PromptAgeGuard.h"
#include "platform/Async.h"
#include "prompt/OnDeviceRewriting.h"
#include "prompt/RewritingInstructions.h"

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace vm {

namespace {

// Key reads and writes run one at a time in the order asked, so a read after a save sees it.
QThreadPool *keyQueue()
{
    static QThreadPool *queue = [] {
        auto *created = new QThreadPool;
        created->setMaxThreadCount(1);
        return created;
    }();
    return queue;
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
    assign(m_baseUrl, baseUrl, &PromptLabModel::baseUrlChanged);
}

void PromptLabModel::setApiKey(const QString &apiKey)
{
    // What the user types wins over a stored key that is still being read.
    ++m_keyRequest;
    setKeyRequestPending(false);
    assign(m_apiKey, apiKey, &PromptLabModel::apiKeyChanged);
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
    assign(m_result, result, &PromptLabModel::resultChanged);
}

void PromptLabModel::appendToResult(const QString &piece)
{
    m_result += piece;
    emit resultChanged();
    emit changed();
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
    if (m_provider == PromptProvider::onDevice) {
        setApiKey(QString());
        const AssistModel entry = onDeviceAssistModel(onDeviceContextSize(*m_services.onDeviceModel));
        setModels({entry});
        setSelectedModel(entry);
        return;
    }
    setApiKey(QString());
    setModels({});
    setSelectedModel(std::nullopt);
    loadStoredKey();
}

void PromptLabModel::loadStoredKey()
{
    const quint64 request = ++m_keyRequest;
    setKeyRequestPending(true);
    auto loaded =
        QtConcurrent::run(keyQueue(), [store = m_services.secrets, account = keychainAccount(m_provider)] {
            return loadApiKey(*store, account);
        });
    continueOn(loaded, this, [this, request](const std::optional<QString> &key) {
        if (request != m_keyRequest) {
            emit keyLoadFinished();
            return;
        }
        setKeyRequestPending(false);
        assign(m_apiKey, key.value_or(QString()), &PromptLabModel::apiKeyChanged);
        emit keyLoadFinished();
    });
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
    (void)QtConcurrent::run(keyQueue(),
                            [store = m_services.secrets, key = m_apiKey,
                             account = keychainAccount(m_provider)] { saveApiKey(*store, key, account); });
}

void PromptLabModel::loadModels()
{
    setIsWorking(true);
    setFailure(std::nullopt);
    client().fetchModels(this, [this](Expected<std::vector<AssistModel>, PromptAssistError> models) {
        if (!models) {
            setFailure(message(models.error()));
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

    PromptStream *stream = nullptr;
    if (m_provider == PromptProvider::onDevice) {
        stream = streamOnDevice(m_services.onDeviceModel, systemPrompt(m_target), m_idea, this);
    } else {
        const ReasoningEffort effort =
            m_selectedModel->supportsReasoning ? m_reasoning : ReasoningEffort::off;
        stream = client().streamChat(m_selectedModel->id, cloudSystemPrompt(m_target), m_idea, effort, this);
    }
    connect(stream, &PromptStream::eventArrived, this, [this](const StreamEvent &event) {
        if (const auto *text = std::get_if<StreamText>(&event)) {
            setIsReasoning(false);
            appendToResult(text->piece);
        } else if (const auto *snapshot = std::get_if<StreamSnapshot>(&event)) {
            setIsReasoning(false);
            setResult(snapshot->whole);
        } else {
            setIsReasoning(true);
        }
    });
    connect(stream, &PromptStream::finished, this,
            [this, stream](const std::optional<PromptAssistError> &error) {
                stream->deleteLater();
                streamEnded(error);
            });
}

void PromptLabModel::streamEnded(const std::optional<PromptAssistError> &error)
{
    if (error) {
        setFailure(message(*error));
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
