/*
 * Words the failures of model containers as translated text and runs the factory that loads a
 * pipeline. The two create functions go through ModelContainer::create(), which calls
 * detail::loadPipeline() and then casts the result to the generator kind asked for.
 */
#include "diffusion/nebulith/ModelContainer.h"
#include <QCoreApplication>

#include "diffusion/nebulith/PipelineFailure.h"

namespace vm::nebulith {

QString ModelContainerError::message() const
{
    switch (kind) {
    case Kind::unableToCreate:
        // Both values go into one arg() call, so a "%2" inside the model ID is not taken for a
        // placeholder.
        return QCoreApplication::translate(
                   "vm::ModelContainer",
                   "Unable to create a %1 with model ID '%2'. The model may not support this operation type.")
            .arg(generatorKind, modelID);
    case Kind::modelDiscarded:
        return QCoreApplication::translate(
            "vm::ModelContainer",
            "The model has been discarded to conserve memory and is no longer available. "
            "Please recreate the model container.");
    }
    return {};
}

QString message(const ModelContainerCreationError &error)
{
    // The generic lambda needs a message() method on every alternative of the variant.
    return std::visit([](const auto &failure) { return failure.message(); }, error);
}

namespace detail {

Expected<std::shared_ptr<ImageGenerator>, PipelineError>
loadPipeline(const StableDiffusionConfiguration &configuration, const LoadConfiguration &loadConfiguration,
             const PipelineSource &source)
{
    // Calling an empty std::function would throw, so a missing factory becomes an error that names
    // the model.
    if (!source.factory)
        return unexpected(PipelineError{
            QCoreApplication::translate("vm::ModelContainer", "No pipeline loader is configured for %1.")
                .arg(QString::fromStdString(configuration.id))});
    return catchingPipelineFailures(
        PipelineStage::loading, "loading the model",
        [&]() -> Expected<std::shared_ptr<ImageGenerator>, PipelineError> {
            // The client lives only until this lambda returns, so a pipeline must not keep a
            // reference to it.
            const HubClient hub(source.hub);
            auto pipeline = source.factory(hub, configuration, loadConfiguration);
            // A null pipeline is caught here because the cast in create() would also give null and
            // report unableToCreate, blaming the kind of generator. The factory's own error skips
            // this test and is returned as it is.
            if (pipeline && !pipeline.value())
                return unexpected(
                    PipelineError{QCoreApplication::translate("vm::ModelContainer",
                                                              "The loader of %1 returned no pipeline.")
                                      .arg(QString::fromStdString(configuration.id))});
            return pipeline;
        });
}

} // namespace detail

Expected<std::shared_ptr<TextToImageContainer>, ModelContainerCreationError>
createTextToImageGenerator(const StableDiffusionConfiguration &configuration,
                           const LoadConfiguration &loadConfiguration, const PipelineSource &source)
{
    return TextToImageContainer::create(configuration, loadConfiguration, source);
}

Expected<std::shared_ptr<ImageToImageContainer>, ModelContainerCreationError>
createImageToImageGenerator(const StableDiffusionConfiguration &configuration,
                            const LoadConfiguration &loadConfiguration, const PipelineSource &source)
{
    return ImageToImageContainer::create(configuration, loadConfiguration, source);
}

} // namespace vm::nebulith
