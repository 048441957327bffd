#pragma once

#include "diffusion/nebulith/Generators.h"
#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "platform/Expected.h"
#include "platform/HubClient.h"

#include <QString>

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

namespace vm::nebulith {

// The failures of a model container itself.
struct ModelContainerError {
    enum class Kind {
        unableToCreate, // the loaded pipeline is not a generator of the asked kind
        modelDiscarded, // the pipeline was dropped to conserve memory
    };
    Kind kind = Kind::modelDiscarded;
    QString modelID;       // unableToCreate
    QString generatorKind; // unableToCreate: "TextToImageGenerator" or "ImageToImageGenerator"

    static ModelContainerError unableToCreate(QString modelID, QString generatorKind)
    {
        return {Kind::unableToCreate, std::move(modelID), std::move(generatorKind)};
    }
    static ModelContainerError modelDiscarded() { return {Kind::modelDiscarded, {}, {}}; }

    QString message() const;
    bool operator==(const ModelContainerError &) const = default;
};

// Builds a pipeline from the repository that the configuration names, in the hub client's local
// folder. The pipeline picks its class by the configuration's architecture.
using PipelineFactory = std::function<Expected<std::shared_ptr<ImageGenerator>, PipelineError>(
    const HubClient &hub, const StableDiffusionConfiguration &configuration,
    const LoadConfiguration &loadConfiguration)>;

// Where containers get their pipelines from: the hub client's settings (only its local folder is
// read) and the factory that loads a pipeline from there.
struct PipelineSource {
    HubClient::Options hub;
    PipelineFactory factory;
};

// Creating a container fails with the factory's error unchanged, or with unableToCreate.
using ModelContainerCreationError = std::variant<PipelineError, ModelContainerError>;
QString message(const ModelContainerCreationError &error);

template <class G> constexpr const char *generatorKindName();
template <> constexpr const char *generatorKindName<TextToImageGenerator>()
{
    return "TextToImageGenerator";
}
template <> constexpr const char *generatorKindName<ImageToImageGenerator>()
{
    return "ImageToImageGenerator";
}

namespace detail {
template <class T> struct ExpectedParts;
template <class T, class E> struct ExpectedParts<Expected<T, E>> {
    using Value = T;
    using Error = E;
};
} // namespace detail

// Holds one loaded pipeline for an engine and runs the engine's work on it one operation at a
// time: an operation holds the container for its whole length, so two actions never use the
// pipeline at once, and other callers wait. In the memory-conserving mode the pipeline is
// dropped between the denoising stage and the decoding stage, which leaves only what the first
// stage's result holds (the detached decoder holds only the autoencoder); such a container is
// spent and every later operation fails with modelDiscarded.
//
// Actions return Expected<R, E>; E must be constructible from ModelContainerError, so that the
// container's own failure travels in the caller's error type. Actions' errors pass unchanged.
template <class Generator> class ModelContainer {
public:
    enum class State { loaded, discarded };

    explicit ModelContainer(std::shared_ptr<Generator> generator) : m_generator(std::move(generator)) {}
    ModelContainer(const ModelContainer &) = delete;
    ModelContainer &operator=(const ModelContainer &) = delete;

    // Loads a pipeline with the source's factory and keeps it when it is a generator of this
    // kind. The factory's error passes unchanged (an exception it throws becomes its message).
    static Expected<std::shared_ptr<ModelContainer>, ModelContainerCreationError>
    create(const StableDiffusionConfiguration &configuration, const LoadConfiguration &loadConfiguration,
           const PipelineSource &source);

    void setConserveMemory(bool conserve) { m_conserveMemory.store(conserve); }
    bool conserveMemory() const { return m_conserveMemory.load(); }

    // Waits for a running operation.
    State state() const
    {
        std::lock_guard lock(m_operation);
        return m_generator ? State::loaded : State::discarded;
    }

    template <class Action>
    requires std::invocable<Action &, Generator &>
    auto perform(Action &&action) -> std::invoke_result_t<Action &, Generator &>
    {
        using Result = std::invoke_result_t<Action &, Generator &>;
        using Error = typename detail::ExpectedParts<Result>::Error;
        static_assert(std::is_constructible_v<Error, ModelContainerError>);

        std::lock_guard lock(m_operation);
        if (!m_generator)
            return unexpected(Error(ModelContainerError::modelDiscarded()));
        return action(*m_generator);
    }

    // Runs `first` on the generator, then `second` on first's value. With conserveMemory on,
    // the pipeline is let go between the two, but only after `first` succeeded.
    template <class First, class Second>
    requires std::invocable<First &, Generator &>
    auto performTwoStage(First &&first, Second &&second) -> std::invoke_result_t<
        Second &, typename detail::ExpectedParts<std::invoke_result_t<First &, Generator &>>::Value &&>
    {
        using FirstResult = std::invoke_result_t<First &, Generator &>;
        using Intermediate = typename detail::ExpectedParts<FirstResult>::Value;
        using Result = std::invoke_result_t<Second &, Intermediate &&>;
        using Error = typename detail::ExpectedParts<Result>::Error;
        static_assert(std::is_same_v<Error, typename detail::ExpectedParts<FirstResult>::Error>,
                      "both stages fail with the same error type");
        static_assert(std::is_constructible_v<Error, ModelContainerError>);

        std::lock_guard lock(m_operation);
        if (!m_generator)
            return unexpected(Error(ModelContainerError::modelDiscarded()));
        FirstResult intermediate = first(*m_generator);
        if (!intermediate)
            return unexpected(intermediate.error());
        if (m_conserveMemory.load())
            m_generator.reset();
        return second(std::move(intermediate).value());
    }

private:
    mutable std::mutex m_operation;
    std::shared_ptr<Generator> m_generator; // empty once discarded
    std::atomic<bool> m_conserveMemory{false};
};

using TextToImageContainer = ModelContainer<TextToImageGenerator>;
using ImageToImageContainer = ModelContainer<ImageToImageGenerator>;

// The two creating operations, by the kind of generator they ask for.
Expected<std::shared_ptr<TextToImageContainer>, ModelContainerCreationError>
createTextToImageGenerator(const StableDiffusionConfiguration &configuration,
                           const LoadConfiguration &loadConfiguration, const PipelineSource &source);
Expected<std::shared_ptr<ImageToImageContainer>, ModelContainerCreationError>
createImageToImageGenerator(const StableDiffusionConfiguration &configuration,
                            const LoadConfiguration &loadConfiguration, const PipelineSource &source);

namespace detail {
// Runs the factory, turning an exception from the array layer or the allocator into its error.
Expected<std::shared_ptr<ImageGenerator>, PipelineError>
loadPipeline(const StableDiffusionConfiguration &configuration, const LoadConfiguration &loadConfiguration,
             const PipelineSource &source);
} // namespace detail

template <class Generator>
Expected<std::shared_ptr<ModelContainer<Generator>>, ModelContainerCreationError>
ModelContainer<Generator>::create(const StableDiffusionConfiguration &configuration,
                                  const LoadConfiguration &loadConfiguration, const PipelineSource &source)
{
    auto pipeline = detail::loadPipeline(configuration, loadConfiguration, source);
    if (!pipeline)
        return unexpected(ModelContainerCreationError(pipeline.error()));
    auto generator = std::dynamic_pointer_cast<Generator>(std::move(pipeline).value());
    if (!generator)
        return unexpected(ModelContainerCreationError(ModelContainerError::unableToCreate(
            QString::fromStdString(configuration.id), QString::fromLatin1(generatorKindName<Generator>()))));
    return std::make_shared<ModelContainer>(std::move(generator));
}

} // namespace vm::nebulith
