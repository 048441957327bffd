#pragma once

// The fixed catalogue of hub files the worker needs for Qwen Image 2.1, the two sigma schedules
// of the turbo modes, and how numbers are written on the worker's command line.

#include "core/QwenImageFile.h"
#include "core/QwenModes.h"

#include <QString>
#include <QUrl>

#include <array>
#include <cstdint>
#include <vector>

namespace vm {

// The Qwen weight files. Each variant has a transformer, a text encoder and the shared
// autoencoder; beside them sit the vision projector (reference images), one distilled Qwen
// Turbo transformer per variant, the tiny autoencoder (fast decode) and the turbo LoRA
// adapter. The program uses standard(); tests build catalogues of tiny files.
struct QwenWeightCatalogue {
    std::array<QwenImageFile, 4> transformers;          // by QwenImageVariant
    std::array<QwenImageFile, 4> textEncoders;          // by QwenImageVariant
    std::array<QwenImageFile, 4> qwenTurboTransformers; // by QwenImageVariant
    QwenImageFile vae;
    QwenImageFile mmproj;
    QwenImageFile tinyVAE;
    QwenImageFile turboAdapter;

    static const QwenWeightCatalogue &standard();

    QwenImageFile transformerFile(QwenImageVariant variant) const;
    QwenImageFile textEncoderFile(QwenImageVariant variant) const;
    QwenImageFile qwenTurboFile(QwenImageVariant variant) const;
    const QwenImageFile &vaeFile() const { return vae; }
    const QwenImageFile &mmprojFile() const { return mmproj; }
    const QwenImageFile &tinyVAEFile() const { return tinyVAE; }
    const QwenImageFile &turboAdapterFile() const { return turboAdapter; }

    // The base set of a variant: transformer, text encoder, autoencoder (a new list each call).
    std::vector<QwenImageFile> files(QwenImageVariant variant) const;
    std::int64_t totalBytes(QwenImageVariant variant) const;
    // The optional files offered one by one: the four Qwen Turbo transformers in variant order,
    // then the tiny autoencoder.
    std::vector<QwenImageFile> extraFiles() const;

    bool operator==(const QwenWeightCatalogue &) const = default;
};

// The model pages linked from the Qwen model card.
QUrl qwenModelPageURL(const QUrl &hubBase = QwenImageFile::hubBaseAddress());
QUrl qwenTurboModelPageURL(const QUrl &hubBase = QwenImageFile::hubBaseAddress());

// The 9 fixed sigmas of mode qwenTurbo.
const std::vector<double> &qwenTurboSigmas();
// The 7 sigmas of the turbo LoRA for a canvas: six shifted values, then 0.0.
std::vector<double> turboLoRASigmas(std::int64_t width, std::int64_t height);

// The shortest decimal text that reads back as the same value, always with a fractional part:
// "1.0", "0.978453", "4.5".
QString decimalText(double value);
QString decimalText(float value);
// The values' decimal texts joined with "," and no spaces.
QString sigmaText(const std::vector<double> &sigmas);

} // namespace vm
