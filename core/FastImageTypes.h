#pragma once

// The value types of the Fast DiT road: the two distilled models with their weight files, the
// canvas presets, one validated render job and its result, and how a render fits in memory.

#include "core/PromptAgeGuardError.h"
#include "core/QwenImageFile.h"
#include "core/RequestValidationError.h"
#include "platform/Expected.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace vm {

// The distilled text-to-image models, in listing order; the raw value is what the user
// defaults ("FastImage.SelectedModel") and receipts store.
enum class FastImageModel { zImageTurbo, flux2Klein4B };

inline constexpr std::array<FastImageModel, 2> allFastImageModels{FastImageModel::zImageTurbo,
                                                                  FastImageModel::flux2Klein4B};

std::string_view rawValue(FastImageModel model);
// Exact, case-sensitive match of a raw value; anything else is no value.
std::optional<FastImageModel> fastImageModelFromRawValue(std::string_view raw);

QString displayName(FastImageModel model);
QString summary(FastImageModel model);
int defaultSteps(FastImageModel model);
// The upstream model's hub repository: its page, and the history records' modelRepositoryID.
QString repositoryID(FastImageModel model);
// The hub base followed by the model's repository id.
QUrl modelPageURL(FastImageModel model, const QUrl &hubBase = QwenImageFile::hubBaseAddress());

// The output sizes the Fast DiT studio offers, in listing order.
enum class FastImageCanvas { square, portrait, landscape, draft };

inline constexpr std::array<FastImageCanvas, 4> allFastImageCanvases{
    FastImageCanvas::square, FastImageCanvas::portrait, FastImageCanvas::landscape, FastImageCanvas::draft};

std::string_view rawValue(FastImageCanvas canvas);
std::optional<FastImageCanvas> fastImageCanvasFromRawValue(std::string_view raw);
QString title(FastImageCanvas canvas);
std::int64_t width(FastImageCanvas canvas);
std::int64_t height(FastImageCanvas canvas);
// "Square · 1024×1024": the title, a middle dot, and the size joined by a multiplication sign.
QString label(FastImageCanvas canvas);

// The weight files of the two models. Each model needs its own diffusion transformer and
// autoencoder and the one text encoder both share (stored once). Tests build catalogues of
// tiny files; the program uses standard().
struct FastImageCatalogue {
    std::array<QwenImageFile, 2> diffusionFiles; // by FastImageModel
    QwenImageFile textEncoder;
    std::array<QwenImageFile, 2> vaeFiles; // by FastImageModel

    static const FastImageCatalogue &standard();

    QwenImageFile diffusionFile(FastImageModel model) const;
    QwenImageFile vaeFile(FastImageModel model) const;
    const QwenImageFile &textEncoderFile() const { return textEncoder; }
    // Diffusion transformer, text encoder, autoencoder.
    std::vector<QwenImageFile> files(FastImageModel model) const;
    std::int64_t totalBytes(FastImageModel model) const;

    bool operator==(const FastImageCatalogue &) const = default;
};

// How a render fits this machine's memory, in order of growing need.
enum class MemoryFitRating { fits, tight, exceeds };

// Need = width × height / 2^20 + the model's total bytes / 2^30 + 1.5 GiB; more than memory − 2.5
// exceeds, more than memory − 4.5 is tight, else it fits. `memoryGB` is whole GiB.
MemoryFitRating memoryFit(FastImageModel model, std::int64_t width, std::int64_t height,
                          std::int64_t memoryGB,
                          const FastImageCatalogue &catalogue = FastImageCatalogue::standard());

// The Fast DiT road's limits: 1 to 50 steps, sides multiples of 64 from 256 to 2048.
inline constexpr RequestLimits fastImageRequestLimits{50, 64, 256, 2048};

// Why a Fast DiT job was refused; its sentence states the Fast DiT limits.
struct FastImageRequestFailure {
    std::variant<RequestValidationError, PromptAgeGuardError> reason;

    QString message() const;
    bool operator==(const FastImageRequestFailure &) const = default;
};

QString message(const FastImageRequestFailure &failure);

// One Fast DiT render job; only made by validation, so every value in it is in range.
class FastImageRequest {
public:
    // Checks, stopping at the first failure: a prompt that is not blank after trimming, steps
    // 1 to 50, sides multiples of 64 from 256 to 2048, the age guard. The seed text never
    // fails: a trimmed text that is not an unsigned 64-bit decimal (or is blank) gives a
    // random seed below 2^63.
    static Expected<FastImageRequest, FastImageRequestFailure> make(FastImageModel model,
                                                                    const QString &prompt, std::int64_t width,
                                                                    std::int64_t height, std::int64_t steps,
                                                                    const QString &seedText);

    FastImageModel model() const { return m_model; }
    const QString &prompt() const { return m_prompt; } // trimmed, never empty
    std::int64_t width() const { return m_width; }
    std::int64_t height() const { return m_height; }
    std::int64_t steps() const { return m_steps; }
    std::uint64_t seed() const { return m_seed; }

    bool operator==(const FastImageRequest &) const = default;

private:
    FastImageRequest() = default;

    FastImageModel m_model = FastImageModel::zImageTurbo;
    QString m_prompt;
    std::int64_t m_width = 0;
    std::int64_t m_height = 0;
    std::int64_t m_steps = 0;
    std::uint64_t m_seed = 0;
};

// One finished Fast DiT render.
struct FastImageResult {
    QByteArray imageData; // PNG
    std::uint64_t seed = 0;
    double elapsed = 0; // seconds
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const FastImageResult &) const = default;
};

} // namespace vm
