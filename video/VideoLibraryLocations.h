#pragma once

#include "core/VideoTypes.h"
#include "platform/RegularFile.h" // isExecutableFile, for the library's users

#include <QString>

#include <map>
#include <optional>

namespace vm {

struct Paths;

// Where the video side keeps its engines and weights, from the home folder and the
// application's support folder. Plain paths: nothing here touches the disk except the
// installed tests and the LTX paths file.
struct VideoLibraryLocations {
    QString home;
    QString applicationSupport; // the application's own folder (…/Vellumark)

    static VideoLibraryLocations from(const Paths &paths);

    QString defaultLibraryFolder() const; // ~/AI/Video Models
    QString enginesFolder() const;        // Application Support/Engines
    QString hubClientFolder() const;      // Engines/hub/1
    QString hubClientProgram() const;     // Engines/hub/1/bin/hf
    QString ltxInstallation() const;      // ~/AI/ltx-2-mlx
    QString ltxPathsFile() const;         // ~/AI/ltx-2-mlx/video-model-paths.json

    // The engine's folder: the user's LTX-2 MLX environment, or the application's own
    // environment of the other three.
    QString runtimeDirectory(VideoRuntime runtime) const;
    // Whether the engine's program (and its runner script, where it needs one) is in place.
    bool isRuntimeInstalled(VideoRuntime runtime) const;
};

// The entries of the LTX installation's paths file. A missing or unreadable file, one that is
// not a JSON object, or one with any value that is not a string, has no entries.
std::map<QString, QString> readLtxPathsFile(const QString &path);

} // namespace vm
