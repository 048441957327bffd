#pragma once

// A session for the video screen's tests: the workspace's fakes (library table, scripted
// panels, Studio engine), and on demand the real video engine running the stand-in engine
// program, which copies a real MP4 made here to its output.

#include "tests/support/VideoTestFiles.h"
#include "tests/workspace/WorkspaceTestSupport.h"
#include "video/VideoCatalogue.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcessEnvironment>
#include <QWidget>

#include <csignal>

namespace vm::test {

// Pins the user's locale for one test.
struct LocaleScope {
    QLocale saved;
    explicit LocaleScope(QLocale locale = QLocale(QLocale::English, QLocale::UnitedStates))
    {
        QLocale::setDefault(locale);
    }
    ~LocaleScope() { QLocale::setDefault(saved); }
};

struct VideoScreenRig {
    LocaleScope locale;
    QTemporaryDir programs;
    QString logFolder = programs.filePath("log");
    QString scenarioFile = programs.filePath("scenario");
    QString sampleVideo = programs.filePath("sample.mp4");
    std::unique_ptr<ModelRig> rig;
    VideoModel model = videoModelCatalogue().front();

    // `engine`: the real video engine on the stand-in program, with the first catalogue model
    // installed; otherwise the application's engine, which the tests never start.
    explicit VideoScreenRig(bool engine = false, MacHardwareProfile profile = machine(64))
    {
        QDir().mkpath(logFolder);
        rig = std::make_unique<ModelRig>(profile);
        if (!engine)
            return;
        EXPECT_TRUE(writeTestVideo(sampleVideo, 96, 64, 24, 12).isEmpty());
        rig->model = rig->modelWithVideo(rig->standInVideoEngine(model, logFolder, scenarioFile), profile);
    }

    Session &session() { return *rig->model; }
    void scenario(const QByteArray &lines) { writeFile(scenarioFile, lines); }
    // The process ids of the engine programs started so far.
    std::vector<qint64> enginePids() const
    {
        std::vector<qint64> pids;
        for (const QString &name : QDir(logFolder).entryList({"*.json"}, QDir::Files)) {
            QFile file(QDir(logFolder).filePath(name));
            file.open(QIODevice::ReadOnly);
            pids.push_back(QJsonDocument::fromJson(file.readAll()).object().value("pid").toInteger());
        }
        return pids;
    }
};

// Whether a process of that id still exists (a zombie counts as gone for our purposes only
// once reaped, which the runner does).
inline bool processExists(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0;
}

// The visible child named `name`, of type T.
template <typename T> T *child(const QWidget &parent, const QString &name)
{
    T *found = parent.findChild<T *>(name);
    EXPECT_TRUE(found) << name.toStdString();
    return found;
}

} // namespace vm::test
