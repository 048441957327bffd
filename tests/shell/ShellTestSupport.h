#pragma once

// What the shell's tests share: the session on a temporary tree with stand-in engines
// (the workspace suite's rig), a stand-in video engine program for the video road, and the
// screens a test hands the workspace switch.

#include "tests/workspace/WorkspaceTestSupport.h"
#include "workspace/VideoWorkspaceModel.h"

#include "platform/Json.h"
#include "video/VideoCatalogue.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTest>

#include <csignal>

namespace vm::test {

// A session whose video engine runs the stand-in engine program, with the first
// catalogue model installed. The scenario file says what the program does.
struct VideoRig {
    QTemporaryDir programs;
    QString logFolder = programs.filePath("log");
    QString scenarioFile = programs.filePath("scenario");
    std::unique_ptr<ModelRig> rig;
    VideoModel model = videoModelCatalogue().front();

    explicit VideoRig(const QByteArray &scenario = "sleep 30\nwrite-output\n")
    {
        QDir().mkpath(logFolder);
        writeFile(scenarioFile, scenario);
        rig = std::make_unique<ModelRig>(machine(64));
        rig->model.reset();
        videoService = rig->standInVideoEngine(model, logFolder, scenarioFile);
    }

    // A session on this rig, running its video renders with the stand-in program.
    std::unique_ptr<Session> makeModel()
    {
        auto model = rig->modelWithVideo(videoService);
        model->video().setVideoPrompt(QStringLiteral("a lighthouse in fog"));
        return model;
    }

    // The process ids of the stand-in's runs so far.
    std::vector<int> runPids() const
    {
        std::vector<int> pids;
        for (const QString &name : QDir(logFolder).entryList({"*.json"}, QDir::Files)) {
            const Json run = Json::parse(readFile(logFolder + '/' + name).toStdString());
            pids.push_back(run["pid"].get<int>());
        }
        return pids;
    }

    static bool processIsGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    std::shared_ptr<LocalVideoGenerationEngine> videoService;
};

} // namespace vm::test

#include "design/Appearance.h"
#include "shell/MainWindow.h"
#include "shell/Updater.h"

#include <QPlainTextEdit>
#include <QShortcut>
#include <QVBoxLayout>

namespace vm::test {

// An updater that counts.
class CountingUpdater final : public Updater {
public:
    bool started = false;
    int checks = 0;
    void start() override { started = true; }
    bool isStarted() const override { return started; }
    void checkForUpdates() override { ++checks; }
};

// Stand-ins for screens that are built elsewhere: the Studio as a prompt editor bound to the
// model, the Qwen section with a run shortcut of its own (as its run bar has), every other
// section a plain widget. Counts the Qwen shortcut's activations.
struct StandInScreens {
    int qwenRuns = 0;

    WorkspaceDetail::ScreenFactory factory()
    {
        return [this](WorkspaceSection section, Session &model, QWidget *parent) -> QWidget * {
            auto *screen = new QWidget(parent);
            screen->setObjectName(QStringLiteral("standIn.") + rawValue(section));
            auto *column = new QVBoxLayout(screen);
            if (section == WorkspaceSection::studio) {
                auto *prompt = new QPlainTextEdit(model.studio().prompt(), screen);
                prompt->setObjectName(QStringLiteral("standIn.prompt"));
                QObject::connect(prompt, &QPlainTextEdit::textChanged, screen,
                                 [prompt, &model] { model.studio().setPrompt(prompt->toPlainText()); });
                column->addWidget(prompt);
            } else if (section == WorkspaceSection::qwen) {
                auto *run = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), screen);
                QObject::connect(run, &QShortcut::activated, screen, [this] { ++qwenRuns; });
            }
            return screen;
        };
    }
};

// The main window over a rig's session, shown and active.
struct WindowRig {
    ModelRig rig;
    StandInScreens screens;
    CountingUpdater updater;
    int settingsOpened = 0;
    int aboutOpened = 0;
    int quits = 0;
    std::unique_ptr<MainWindow> window;

    WindowRig()
    {
        MainWindow::Actions actions{[this] { ++aboutOpened; }, [this] { ++settingsOpened; },
                                    [this] { ++quits; }};
        window = std::make_unique<MainWindow>(*rig.model, AppearancePreference::shared(), updater, actions,
                                              screens.factory());
    }

    Session &model() { return *rig.model; }

    bool showAndActivate()
    {
        window->show();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window.get());
    }
};

} // namespace vm::test
