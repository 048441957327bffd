/*
 * Turns engine failures into sentences for the user and lets callers ask which engine error, if
 * any, a failure holds. The free message function is the common entry: it visits the variant and
 * passes the active alternative to its own wording.
 */
#include "diffusion/ImageGenerationEngineError.h"
#include <QCoreApplication>

namespace vm {

QString ImageGenerationEngineError::message() const
{
    switch (kind) {
    case Kind::insufficientStorage:
        // Each arg call replaces the lowest-numbered marker left, so the order matters: required
        // first, then available.
        return QCoreApplication::translate("vm::ImageGenerationEngineError",
                                           "This model needs about %1 GB of free space; %2 GB is available.")
            .arg(requiredGB)
            .arg(availableGB);
    case Kind::downloadFailed:
        return QCoreApplication::translate("vm::ImageGenerationEngineError", "The model download failed: %1")
            .arg(detail);
    case Kind::modelLoadFailed:
        return QCoreApplication::translate("vm::ImageGenerationEngineError",
                                           "The model could not be loaded: %1")
            .arg(detail);
    case Kind::unsupportedHardware:
        return QCoreApplication::translate(
            "vm::ImageGenerationEngineError",
            "Local generation requires a 64-bit processor with AVX2 or Arm64.");
    case Kind::thermalPressure:
        return QCoreApplication::translate(
            "vm::ImageGenerationEngineError",
            "Your computer is too warm to start generation. Let it cool, then try again.");
    case Kind::modelNotPrepared:
        return QCoreApplication::translate("vm::ImageGenerationEngineError",
                                           "Prepare a model before generating.");
    case Kind::cancelled:
        return QCoreApplication::translate("vm::ImageGenerationEngineError", "Generation was cancelled.");
    case Kind::emptyOutput:
        return QCoreApplication::translate("vm::ImageGenerationEngineError",
                                           "The model finished without producing an image.");
    case Kind::imageEncodingFailed:
        return QCoreApplication::translate("vm::ImageGenerationEngineError",
                                           "The generated image could not be encoded as PNG.");
    }
    // Reached only with a value outside the enumeration, since each listed kind returns above.
    return {};
}

QString TaskCancelled::message() const
{
    return QCoreApplication::translate("vm::ImageGenerationEngineError", "The operation was cancelled.");
}

namespace {

// Merges several lambdas into one callable by inheriting from them; the using declaration brings
// their call operators into a single overload set, which std::visit needs.
template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets the lambda types be deduced from the braced initializer, as they cannot be written out.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace

QString message(const ImageEngineFailure &failure)
{
    // The three exact overloads win over the generic one and serve the types worded by free
    // functions. An alternative added to the variant needs a message() member or an overload of
    // its own here, or this stops compiling.
    return std::visit(Overloaded{
                          [](PromptAgeGuardError error) { return vm::message(error); },
                          [](ImageEditRequestError error) { return vm::message(error); },
                          [](nebulith::ImageError error) { return nebulith::message(error); },
                          [](const auto &error) { return error.message(); },
                      },
                      failure);
}

// The pointer refers into the failure passed in, so it is valid only while that object lives and
// keeps its alternative.
const ImageGenerationEngineError *engineError(const ImageEngineFailure &failure)
{
    return std::get_if<ImageGenerationEngineError>(&failure);
}

bool isEngineError(const ImageEngineFailure &failure, ImageGenerationEngineError::Kind kind)
{
    const auto *error = engineError(failure);
    // A TaskCancelled failure does not match Kind::cancelled, because it is a separate alternative
    // and yields a null pointer here.
    return error && error->kind == kind;
}

} // namespace vm
