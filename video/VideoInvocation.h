#pragma once

#include "core/VideoTypes.h"
#include "platform/Expected.h"
#include "video/VideoGenerationError.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>

namespace vm {

// The command line of one video job.
struct Invocation {
    QString executable;
    QStringList arguments; // without the program itself
    QString directory;     // the child's working folder
    // Variables this engine sets beyond those every engine gets; empty for every runtime.
    std::map<QString, QString> environment;

    bool operator==(const Invocation &) const = default;
};

// Where the engine finds the user's LTX-2 MLX installation and the hub cache's Gemma text
// model, both under the home folder.
struct VideoEngineLocations {
    QString ltxInstallation; // ~/AI/ltx-2-mlx
    QString gemmaSnapshots;  // ~/.cache/huggingface/hub/models--mlx-community--gemma-3-12b-it-4bit/snapshots

    static VideoEngineLocations underHome(const QString &home);
    QString ltxProgram() const;   // .venv/bin/ltx-2-mlx in the installation
    QString ltxPathsFile() const; // video-model-paths.json in the installation
};

// The frame count the LTX, MLX-Gen and Diffusers engines receive: k × divisor + 1, never
// above the request unless below divisor + 1.
int engineFrameCount(int frames, int frameDivisor);

// Guidance as the shortest text that reads back as the same double, always with a
// fractional part ("1.0", "7.5").
QString formatGuidance(double guidance);

// The command line for the request's runtime; installationMissing when the engine's
// program (or its runner script) is not in place.
Expected<Invocation, VideoGenerationError> makeInvocation(const VideoGenerationRequest &request,
                                                          const QString &outputPath, std::int64_t seed,
                                                          const VideoEngineLocations &locations);

// The Gemma model for the LTX program: the paths file's "gemma" entry when something is
// there, else the first folder in the snapshots folder, else none.
std::optional<QString> gemmaPath(const QString &pathsFile, const QString &snapshotsFolder);

// "Wan_2.2_2026-03-01_14-05-09.mp4": the family with blanks as underscores and the local
// time, always in ASCII digits and the Gregorian calendar whatever the user's locale.
QString videoOutputFileName(const QString &family, const QDateTime &localTime);

// The output path for a job in `folder`: the plain name when nothing is there yet,
// otherwise the first free "-2", "-3", … before ".mp4", so that a video already in the
// history is never overwritten.
QString freeVideoOutputPath(const QString &folder, const QString &family, const QDateTime &localTime);

} // namespace vm
