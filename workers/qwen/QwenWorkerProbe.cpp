/*
 * Asks a worker executable about itself by running it once with "--help", and picks facts out of
 * the text it printed. probeEngine() prepares the folder and log, runs the process, waits and
 * reads, and turns a problem at any of these stages into a sentence for the user. The two other
 * functions are plain text searches over the help and start nothing.
 */
#include "workers/qwen/QwenWorkerProbe.h"

#include <QCoreApplication>

#include "platform/Paths.h"
#include "platform/ProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vm {

namespace {

QString couldNotStart(const QString &reason)
{
    return QCoreApplication::translate("vm::QwenWorkerProbe", "Could not start the Qwen engine: %1")
        .arg(reason);
}

// A failure is told by the sentence, not by the empty help: a worker that prints nothing and exits
// well also gives empty help, but no failure.
EngineProbe failed(const QString &sentence)
{
    return {QString(), sentence};
}

QString systemDescription(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The probe's log file: created exclusively, so nothing planted under the name is used,
// and removed however the probe ends.
class ProbeLog {
public:
    explicit ProbeLog(const QString &folder)
        : m_path(QDir(folder).filePath("qwen-probe-" +
                                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + ".log"))
    {
        // With O_EXCL a name that already exists, even as a symbolic link, makes the call fail
        // instead of being opened.
        const int fd =
            ::open(QFile::encodeName(m_path).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Kept at once, since a later library call may overwrite errno.
            m_error = errno;
            return;
        }
        m_created = true;
        ::close(fd);
    }
    ~ProbeLog()
    {
        // Without the flag, a failed creation would end in deleting a file that this object did
        // not make.
        if (m_created)
            QFile::remove(m_path);
    }
    ProbeLog(const ProbeLog &) = delete;
    ProbeLog &operator=(const ProbeLog &) = delete;

    bool created() const { return m_created; }
    int error() const { return m_error; }
    const QString &path() const { return m_path; }

private:
    QString m_path;
    bool m_created = false;
    int m_error = 0;
};

} // namespace

EngineProbe probeEngine(const QString &executable, const QString &temporaryFolder,
                        std::chrono::milliseconds timeLimit)
{
    const QString folder = ensurePrivateFolder(temporaryFolder);
    if (folder.isEmpty())
        return failed(couldNotStart(systemDescription(EACCES)));
    // Declared before the process, so it is destroyed after it and the log stays in place for as
    // long as the process object lives.
    ProbeLog log(folder);
    if (!log.created())
        return failed(couldNotStart(systemDescription(log.error())));

    ProcessSpec spec;
    spec.program = executable;
    spec.arguments = {"--help"};
    spec.outputFile = log.path();
    ChildProcess process(spec);
    if (auto started = process.start(); !started)
        return failed(couldNotStart(started.error().description));

    std::optional<ProcessExit> exit = process.waitFor(timeLimit);
    if (!exit) {
        process.terminate(std::chrono::milliseconds(500));
        // Waits for the real end of the worker, so that it no longer runs when its log is deleted.
        process.wait();
        return failed("The Qwen engine did not respond. Put a working sd-cli on PATH or in VELLUMARK_SD_CLI, "
                      "then reinstall the engine.");
    }
    if (!exit->succeeded()) {
        return failed(
            QString("The Qwen engine cannot run on this computer (exit %1). Put a working sd-cli on PATH or "
                    "in VELLUMARK_SD_CLI, then reinstall the engine.")
                .arg(exit->status));
    }
    QFile file(log.path());
    if (!file.open(QIODevice::ReadOnly))
        return failed(couldNotStart(file.errorString()));
    return {QString::fromUtf8(file.readAll()), std::nullopt};
}

bool engineCapabilities(const QString &help)
{
    return help.contains("qwen21-split-mlp-lora-v1") && help.contains("--sigmas") &&
           help.contains("--lora-apply-mode");
}

std::optional<QString> engineCommit(const QString &help)
{
    // "commit 12ab34c" gives "12ab34c"; six digits or fewer match nothing, and of a run longer
    // than 40 the first 40 are taken.
    static const QRegularExpression pattern("commit ([0-9a-f]{7,40})");
    const QRegularExpressionMatch match = pattern.match(help);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

} // namespace vm
