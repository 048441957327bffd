/*
 * Derives the video library's paths from two roots, the home folder and the application support
 * folder, and tells from the files on disk whether a runtime is ready to use. The path methods
 * build on one another, so a change to enginesFolder() or ltxInstallation() carries through to
 * isRuntimeInstalled(). readLtxPathsFile() stands apart and reads a table of paths from the file
 * it is given.
 */
#include "video/VideoLibraryLocations.h"

#include "platform/Json.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vm {

namespace {

// QDir::filePath() returns an absolute second argument unchanged, so the parts passed here must
// stay relative.
QString joined(const QString &base, const QString &relative)
{
    return QDir(base).filePath(relative);
}

} // namespace

VideoLibraryLocations VideoLibraryLocations::from(const Paths &paths)
{
    return {paths.home, paths.applicationSupport};
}

QString VideoLibraryLocations::defaultLibraryFolder() const
{
    return joined(home, "AI/Video Models");
}
QString VideoLibraryLocations::enginesFolder() const
{
    return joined(applicationSupport, "Engines");
}
QString VideoLibraryLocations::hubClientFolder() const
{
    return joined(enginesFolder(), "hub/1");
}
QString VideoLibraryLocations::hubClientProgram() const
{
    return joined(hubClientFolder(), "bin/hf");
}
QString VideoLibraryLocations::ltxInstallation() const
{
    return joined(home, "AI/ltx-2-mlx");
}
QString VideoLibraryLocations::ltxPathsFile() const
{
    return joined(ltxInstallation(), "video-model-paths.json");
}

QString VideoLibraryLocations::runtimeDirectory(VideoRuntime runtime) const
{
    // The folder versions 0.18 and 0.39 correspond to the ranges in runtimeRequirements(); keep
    // them in step, so that environments built from different ranges do not share a folder.
    switch (runtime) {
    case VideoRuntime::ltxMLX:
        return joined(ltxInstallation(), ".venv");
    case VideoRuntime::lanceMLX:
        return joined(enginesFolder(), "lance-mlx/0.3");
    case VideoRuntime::mlxGen:
        return joined(enginesFolder(), "mlx-gen/0.18");
    case VideoRuntime::diffusersMPS:
        return joined(enginesFolder(), "diffusers-mps/0.39");
    }
    return {};
}

bool VideoLibraryLocations::isRuntimeInstalled(VideoRuntime runtime) const
{
    const QString folder = runtimeDirectory(runtime);
    // These are the same files makeInvocation() looks for before it builds a command, so the two
    // have to change together.
    switch (runtime) {
    case VideoRuntime::ltxMLX:
        return isExecutableFile(joined(folder, "bin/ltx-2-mlx"));
    case VideoRuntime::lanceMLX:
        return isExecutableFile(joined(folder, "bin/python")) &&
               QFileInfo::exists(joined(folder, "lance_runner.py"));
    case VideoRuntime::mlxGen:
        return isExecutableFile(joined(folder, "bin/mlxgen"));
    case VideoRuntime::diffusersMPS:
        return isExecutableFile(joined(folder, "bin/python")) &&
               QFileInfo::exists(joined(folder, "video_runner.py"));
    }
    return false;
}

std::map<QString, QString> readLtxPathsFile(const QString &path)
{
    // Written by another program: a FIFO or a device under its name must not hang or flood us.
    const auto bytes = readRegularFile(path, qint64(1) << 20);
    if (!bytes)
        return {};
    // Unreadable, malformed and non-object content all give the same empty map, so a caller cannot
    // tell them apart.
    const auto json = parseJson(*bytes);
    if (!json || !json->is_object())
        return {};
    std::map<QString, QString> entries;
    for (const auto &[key, value] : json->items()) {
        // One value of another type discards the entries already collected, so a caller gets the
        // whole table or nothing.
        if (!value.is_string())
            return {};
        entries[QString::fromStdString(key)] = QString::fromStdString(value.get<std::string>());
    }
    return entries;
}

} // namespace vm
