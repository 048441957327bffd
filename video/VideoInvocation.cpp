/*
 * Turns a video generation request into the program, arguments and working folder of a child
 * process, and picks a name for its output file. makeInvocation() first converts paths, frame
 * count and guidance to text, then switches on the model's runtime, checks that the engine is in
 * place and assembles the options that engine takes. The LTX branch also asks gemmaPath() for a
 * text model, which tries the paths file before the snapshots folder. freeVideoOutputPath() builds
 * on videoOutputFileName() and asks the disk which names are taken.
 */
#include "video/VideoInvocation.h"

#include "platform/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <charconv>

namespace vm {

VideoEngineLocations VideoEngineLocations::underHome(const QString &home)
{
    const QDir dir(home);
    return {dir.filePath(QStringLiteral("AI/ltx-2-mlx")),
            dir.filePath(QStringLiteral(
                ".cache/huggingface/hub/models--mlx-community--gemma-3-12b-it-4bit/snapshots"))};
}

QString VideoEngineLocations::ltxProgram() const
{
    return QDir(ltxInstallation).filePath(QStringLiteral(".venv/bin/ltx-2-mlx"));
}

QString VideoEngineLocations::ltxPathsFile() const
{
    return QDir(ltxInstallation).filePath(QStringLiteral("video-model-paths.json"));
}

int engineFrameCount(int frames, int frameDivisor)
{
    return normalisedFrameCount(frames, frameDivisor);
}

// std::to_chars ignores the locale, so the decimal separator is a point whatever the user's
// settings. It writes 1.0 as "1", which then gains ".0"; 7.5 stays as it is, and an exponent form
// such as 1e+30 is left alone because it contains "e".
QString formatGuidance(double guidance)
{
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, guidance);
    std::string text(buffer, error == std::errc() ? end : buffer);
    if (text.find_first_of(".eEn") == std::string::npos) // "n": nan and inf keep their form
        text += ".0";
    return QString::fromStdString(text);
}

namespace {

// A URL without the file scheme, such as one built from a bare path, has no local file form, so
// its path component is used instead.
QString localPath(const QUrl &url)
{
    return url.isLocalFile() ? url.toLocalFile() : url.path();
}

QString number(std::int64_t value)
{
    return QString::number(value);
}

} // namespace

Expected<Invocation, VideoGenerationError> makeInvocation(const VideoGenerationRequest &request,
                                                          const QString &outputPath, std::int64_t seed,
                                                          const VideoEngineLocations &locations)
{
    // One error value serves every branch, so a caller cannot tell an absent program from an
    // absent runner script.
    const auto missing =
        unexpected(VideoGenerationError::of(VideoGenerationError::Kind::installationMissing));
    const VideoModel &model = request.model;
    const QString modelPath = localPath(request.modelURL);
    // Empty when the request has no source, so a mode that passes an image or input relies on the
    // request carrying sourceURL.
    const QString sourcePath = request.sourceURL ? localPath(*request.sourceURL) : QString();
    const QDir runtime(localPath(request.runtimeDirectory));
    const QString frames = number(engineFrameCount(request.frames, model.frameDivisor));
    const QString guidance = formatGuidance(request.guidance);

    // MLX-Gen's size and sampling options, in its order; the Python runners take them alike.
    const auto samplingOptions = [&](const QString &frameCount) {
        // The frame count is a parameter because the Lance branch passes the request's own number,
        // while the MLX-Gen and Diffusers branches pass the rounded one.
        return QStringList{
            "--width", number(request.width), "--height", number(request.height), "--frames",   frameCount,
            "--fps",   number(request.fps),   "--steps",  number(request.steps),  "--guidance", guidance,
            "--seed",  number(seed)};
    };

    Invocation invocation;
    switch (model.runtime) {
    case VideoRuntime::ltxMLX: {
        // LTX runs from the user's own installation, so its program comes from the locations and
        // not from request.runtimeDirectory as for the other engines.
        invocation.executable = locations.ltxProgram();
        if (!isExecutableFile(invocation.executable))
            return missing;
        invocation.directory = locations.ltxInstallation;
        invocation.arguments = {"generate",
                                "--prompt",
                                request.prompt,
                                "--output",
                                outputPath,
                                "--model",
                                modelPath,
                                "--distilled",
                                "--low-ram",
                                "--height",
                                number(request.height),
                                "--width",
                                number(request.width),
                                "--frames",
                                frames,
                                "--frame-rate",
                                number(request.fps),
                                "--steps",
                                number(request.steps),
                                "--cfg-scale",
                                guidance,
                                "--seed",
                                number(seed)};
        // The 2.5 models bring their own text handling and take neither option.
        if (!model.id.contains(QLatin1String("2.5"))) {
            // Without a Gemma model the option is left out and the job still goes ahead; this is
            // not reported as a missing installation.
            if (const auto gemma = gemmaPath(locations.ltxPathsFile(), locations.gemmaSnapshots))
                invocation.arguments << "--gemma" << *gemma;
            if (request.enhancePrompt)
                invocation.arguments << "--enhance-prompt";
        }
        if (request.mode == VideoCapability::imageToVideo)
            invocation.arguments << "--image" << sourcePath << "0"
                                 << "1.0";
        return invocation;
    }
    case VideoRuntime::lanceMLX: {
        invocation.executable = runtime.filePath(QStringLiteral("bin/python"));
        const QString script = runtime.filePath(QStringLiteral("lance_runner.py"));
        // The interpreter alone is not enough: the script is its first argument, so both have to
        // be there.
        if (!isExecutableFile(invocation.executable) || !QFileInfo::exists(script))
            return missing;
        invocation.directory = runtime.path();
        invocation.arguments =
            QStringList{script, "--model", modelPath, "--prompt", request.prompt, "--output", outputPath}
            << samplingOptions(number(request.frames));
        return invocation;
    }
    case VideoRuntime::mlxGen: {
        invocation.executable = runtime.filePath(QStringLiteral("bin/mlxgen"));
        if (!isExecutableFile(invocation.executable))
            return missing;
        invocation.directory = runtime.path();
        invocation.arguments = QStringList{"generate", "--model", modelPath, "--prompt", request.prompt}
                               << samplingOptions(frames) << "--output" << outputPath;
        if (request.mode == VideoCapability::imageToVideo)
            invocation.arguments << "--image" << sourcePath;
        return invocation;
    }
    case VideoRuntime::diffusersMPS: {
        invocation.executable = runtime.filePath(QStringLiteral("bin/python"));
        const QString script = runtime.filePath(QStringLiteral("video_runner.py"));
        if (!isExecutableFile(invocation.executable) || !QFileInfo::exists(script))
            return missing;
        invocation.directory = runtime.path();
        invocation.arguments =
            QStringList{script,     "--model",      modelPath,  "--mode",  rawValue(request.mode),
                        "--prompt", request.prompt, "--output", outputPath}
            << samplingOptions(frames);
        // Unlike the LTX and MLX-Gen branches, which add the source for image-to-video alone, this
        // one passes it for every mode except text-to-video.
        if (request.mode != VideoCapability::textToVideo)
            invocation.arguments << "--input" << sourcePath;
        return invocation;
    }
    }
    // The switch has no default label; a runtime value outside its cases ends here and is reported
    // like an engine that is not installed.
    return missing;
}

namespace {

// The paths file's entries; any value that is not a string makes the whole file count as empty.
std::map<QString, QString> readPathsFile(const QString &path)
{
    // Written by another program: a FIFO or a device under its name must not hang or flood us.
    const auto bytes = readRegularFile(path, qint64(1) << 20);
    if (!bytes)
        return {};
    // The false argument turns parse exceptions off: malformed text gives a discarded value, which
    // the next check turns into an empty map.
    const auto json = nlohmann::json::parse(bytes->toStdString(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return {};
    std::map<QString, QString> entries;
    for (const auto &[key, value] : json.items()) {
        if (!value.is_string())
            return {};
        entries[QString::fromStdString(key)] = QString::fromStdString(value.get<std::string>());
    }
    return entries;
}

} // namespace

std::optional<QString> gemmaPath(const QString &pathsFile, const QString &snapshotsFolder)
{
    const auto entries = readPathsFile(pathsFile);
    // An entry that is empty or points at nothing is passed over, so a stale paths file still
    // leads on to the snapshots folder.
    if (const auto found = entries.find(QStringLiteral("gemma"));
        found != entries.end() && !found->second.isEmpty() && QFileInfo::exists(found->second))
        return found->second;
    const QDir snapshots(snapshotsFolder);
    // "." and ".." have to be excluded, since both would pass the folder test below. The listing
    // is unsorted, so with several snapshots the pick follows the listing's order and not name or
    // age.
    const QStringList names = snapshots.entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &name : names) {
        const QString path = snapshots.filePath(name);
        // isDir() follows symbolic links, so a link to a folder is accepted, while plain files in
        // the listing are skipped.
        if (QFileInfo(path).isDir())
            return path;
    }
    return std::nullopt;
}

QString videoOutputFileName(const QString &family, const QDateTime &localTime)
{
    QString base = family;
    base.replace(QLatin1Char(' '), QLatin1Char('_'));
    return base + QLatin1Char('_') + QLocale::c().toString(localTime, QStringLiteral("yyyy-MM-dd_HH-mm-ss")) +
           QStringLiteral(".mp4");
}

QString freeVideoOutputPath(const QString &folder, const QString &family, const QDateTime &localTime)
{
    const QDir dir(folder);
    const QString name = videoOutputFileName(family, localTime);
    QString path = dir.filePath(name);
    const QString stem = name.chopped(4); // without ".mp4"
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well;
    // otherwise a name already used by such a link would count as free. When the plain name and
    // "-2" are both taken, the loop ends at "-3".
    for (int suffix = 2; QFileInfo(path).exists() || QFileInfo(path).isSymLink(); ++suffix)
        path = dir.filePath(stem + QStringLiteral("-%1.mp4").arg(suffix));
    return path;
}

} // namespace vm
