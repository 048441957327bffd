#pragma once

// Helpers the engine tests share: preparing with the reports recorded, and reading a run's
// failure kind.

#include "diffusion/ImageGenerationEngine.h"
#include "diffusion/ImageGenerationEngineError.h"

#include <QByteArray>
#include <gtest/gtest.h>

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

} // namespace vm::test
