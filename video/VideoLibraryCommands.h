#pragma once

// The words the video model library exchanges with its outside tools: the requirement lists
// it installs with uv, the hub client's download command line, and what it reads back from
// their output (percentages, and error texts cleaned of credentials).

#include "core/VideoTypes.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace vm {

// Characters of a command's output that the library keeps, and that reach an error message.
inline constexpr qsizetype libraryLogCapacity = 8000;
inline constexpr qsizetype libraryErrorTailLength = 1200;

// The hub client's own environment gets this one requirement.
QStringList hubClientRequirements();
// The requirements of a runtime's environment, in install order; empty for ltxMLX, which is
// the user's own installation.
QStringList runtimeRequirements(VideoRuntime runtime);
// The Python statement that proves an environment usable after installing, when the runtime
// has one ("import lance_mlx", "import diffusers, transformers, torch").
std::optional<QString> runtimeCheckStatement(VideoRuntime runtime);

// A model's folder name in the library: its id with every "/" replaced by "--".
QString modelFolderName(const QString &modelID);

// "download <id> --revision <pin> --local-dir <folder> [--exclude *-1.1.safetensors]
// --max-workers 2". The token never goes here: only into the client's environment.
QStringList weightDownloadArguments(const VideoModel &model, const QString &modelFolder);

// The last "<1–3 digits>%" of one chunk of output as a fraction; none without one, or when
// that last value is above 100.
std::optional<double> parsePercent(const QString &chunk);

// Follows a command's output chunk by chunk for its latest line: lines end at "\n" or "\r" (a
// tool redrawing its status line), chunks may end inside a line, blank lines are passed over,
// and a line is cut to `maxLength` characters (an unended line that grows past it counts too).
class LatestOutputLine {
public:
    static constexpr qsizetype maxLength = 200;
    // The latest whole line this chunk completed, if it completed one.
    std::optional<QString> push(const QString &chunk);

private:
    QString m_partial;
};

// Masks credentials in a message: bearer credentials become "Bearer ••••", hub access tokens
// ("hf_…") and every literal occurrence of the stored token become "••••".
QString redactSecrets(const QString &message, const std::optional<QString> &storedToken);

// The last `length` characters of a command's output, redacted as a whole before it is cut. A log
// that starts with the end of the stored token (its start was trimmed away) has that end masked.
QString redactedTail(const QString &log, const std::optional<QString> &storedToken, qsizetype length);

// The sentence shown for a failed download of `model`, from its already redacted message:
// the licence advice for a 403 or "forbidden", the token advice for a 401 or "unauthorized",
// else the message itself. The status codes count only as numbers of their own, so a commit
// id or a byte count that contains "401" is not taken for a refusal.
QString downloadErrorMessage(const QString &redactedMessage, const VideoModel &model);

// Free space, in units of 2^30 bytes, that downloading a model needs when `downloadedGB` of
// it is on disk already: what remains, plus a tenth of it (at least 5) as headroom, plus 1.
double downloadSpaceNeededGB(double downloadGB, double downloadedGB);
// The refusal for too little space, or none when `availableGB` covers `neededGB`.
std::optional<QString> freeSpaceRefusal(double neededGB, double availableGB);

} // namespace vm
