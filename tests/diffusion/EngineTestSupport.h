#pragma once

// Helpers the engine tests share: preparing with the reports recorded, and reading a run's
// failure kind.

#include "diffusion/ImageGenerationEngine.h"
#include "diffusion/ImageGenerationEngineError.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace vm::test {

// Prepares `preset` and returns every report in order. Without `result` the preparation must
// succeed; with it the outcome is handed back for the test to judge.
inline std::vector<PrepareProgress> prepareAndRecord(auto &engine, ModelPreset preset,
                                                     Status<ImageEngineFailure> *result = nullptr)
{
    std::vector<PrepareProgress> reports;
    auto status =
        engine.prepare(preset, [&](const PrepareProgress &progress) { reports.push_back(progress); });
    if (result)
        *result = status;
    else
        EXPECT_TRUE(status.hasValue()) << message(status.error()).toStdString();
    return reports;
}

inline bool failedWith(const Expected<QByteArray, ImageEngineFailure> &result,
                       ImageGenerationEngineError::Kind kind)
{
    return !result.hasValue() && isEngineError(result.error(), kind);
}

// Collects the (step, total) reports of a run; the engine calls the handler off the test's thread.
struct StepRecorder {
    std::mutex lock;
    std::vector<std::pair<std::int64_t, std::int64_t>> steps;
    StepProgressHandler handler()
    {
        return [this](std::int64_t step, std::int64_t total) {
            std::lock_guard guard(lock);
            steps.emplace_back(step, total);
        };
    }
};

// The XMP packets of a PNG: the data of each iTXt chunk keyed "XML:com.adobe.xmp".
inline std::vector<QByteArray> xmpPackets(const QByteArray &png)
{
    std::vector<QByteArray> packets;
    qsizetype at = 8;
    while (at + 12 <= png.size()) {
        const quint32 length = (quint32(quint8(png[at])) << 24) | (quint32(quint8(png[at + 1])) << 16) |
                               (quint32(quint8(png[at + 2])) << 8) | quint32(quint8(png[at + 3]));
        const QByteArray type = png.mid(at + 4, 4);
        const QByteArray data = png.mid(at + 8, length);
        if (type == "iTXt" && data.startsWith(QByteArray("XML:com.adobe.xmp\0", 18)))
            packets.push_back(data);
        at += 12 + qsizetype(length);
    }
    return packets;
}

} // namespace vm::test
