// The application object: one session built on first use, the updater's start flag,
// quitting that leaves no child process, and the image road from a fresh home folder to an
// exported PNG through the real session, engine and hub client. The last is the
// application's smoke test.

#include "ShellTestSupport.h"
#include "workspace/VideoWorkspaceModel.h"

#include "core/ModelPreset.h"
#include "platform/SecretStore.h"
#include "screens/models/ModelsView.h"
#include "screens/models/VideoModelLibraryRow.h"
#include "screens/video/VideoRunBar.h"
#include "shell/Application.h"
#include "shell/MenuCommands.h"
#include "shell/QuitSignals.h"
#include "shell/RootView.h"
#include "tests/support/HeldWeightsWrite.h"
#include "tests/support/HubServer.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TinyRepository.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDialog>
#include <QImage>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextLayout>

#include <future>

using namespace vm;
using namespace vm::test;

namespace {

// Points the process's home, data and hub variables somewhere for a test, and back after.
class EnvironmentScope {
public:
    // Saves a variable's value before the first change to it, then writes the new one. A null or
    // empty value leaves the variable present but empty, which is not the same as unset.
    void set(const char *name, const QString &value)
    {
        // Only the first call for a name saves anything. With HOME=/a, set to /b and then /c, the
        // saved value stays /a; saving again would restore /b.
        if (!m_saved.contains(name))
            m_saved.insert(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                                 : std::nullopt);
        qputenv(name, value.toUtf8());
    }
    ~EnvironmentScope()
    {
        // Puts back what was there before. A variable that did not exist is removed, not left
        // empty, since some readers test for presence alone.
        for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it) {
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
    }

private:
    // Keyed by variable name; nullopt means the variable was not set, while an empty array means
    // it was set to nothing.
    QMap<QByteArray, std::optional<QByteArray>> m_saved;
};

} // namespace

// Counts the factory's calls to show that whichever window is asked for first builds the session
// and the later callers share it, then turns to the updater's start flag, which depends on the
// environment.
TEST(Application, BuildsTheRootModelOnceOnFirstUseAndTheUpdaterStaysStoppedUnderATestHarness)
{
    int built = 0;
    ModelRig rig;
    VellumarkApp::Options options;
    // The factory moves the rig's model out, so it has just one to give. It captures the counter
    // and the rig by reference, and both are declared before the application so that they outlive
    // it.
    options.makeSession = [&] {
        ++built;
        return std::move(rig.model);
    };
    VellumarkApp app(std::move(options));
    EXPECT_FALSE(app.hasSession());
    EXPECT_EQ(built, 0);
    // Settings first: the window's content builds the model, the main window gets the same.
    SettingsWindow &settings = app.settingsWindow();
    // The settings window alone was enough to build the session, with no main window and no direct
    // call to session().
    EXPECT_EQ(built, 1);
    Session *model = &app.session();
    MainWindow &window = app.mainWindow();
    EXPECT_EQ(&app.session(), model);
    EXPECT_EQ(built, 1);
    (void)settings;
    EXPECT_EQ(window.windowTitle(), "Vellumark");
    EXPECT_EQ(window.rootView()->minimumSize(), QSize(1120, 720));

    // The checks below mean something only if the harness has set this variable, so the test stops
    // here when it has not.
    ASSERT_TRUE(qEnvironmentVariableIsSet("XCTestConfigurationFilePath"));
    EXPECT_FALSE(updaterShouldStart());
    EXPECT_FALSE(app.updater().isStarted());
    EnvironmentScope environment;
    // Going through the scope saves the harness's own value first. The bare qunsetenv further down
    // is then undone when the scope ends, even if an expectation fails.
    environment.set("XCTestConfigurationFilePath", QString());
    EXPECT_FALSE(updaterShouldStart()); // present, even empty
    qunsetenv("XCTestConfigurationFilePath");
    EXPECT_TRUE(updaterShouldStart());
    // The flag given to the constructor decides whether an updater starts. The one here is a
    // temporary and is gone at the end of the statement.
    EXPECT_TRUE(PackageUpdater(updaterShouldStart()).isStarted());
}

// Starts a real child process through the Generate action, then ends the application object and
// looks for the process by its ID. The rig comes first because the session factory refers to it.
TEST(Application, QuittingDuringAVideoRenderLeavesNoChildProcess)
{
    VideoRig video;
    // The options are given by position, so the session factory has to stay third and the updater
    // fourth.
    auto app = std::make_unique<VellumarkApp>(VellumarkApp::Options{
        nullptr, nullptr, [&] { return video.makeModel(); }, std::make_unique<CountingUpdater>(), {}});
    app->showMainWindow();
    app->session().sessionModel().setSelection(WorkspaceSection::video);
    app->mainWindow().commands()->refresh();
    QAction *generate = app->mainWindow().commands()->generateAction();
    ASSERT_TRUE(generate->isEnabled()) << app->session().video().videoReadiness().message().toStdString();
    generate->trigger();
    // The child starts some time after the trigger, so its process ID has to be waited for before
    // it can be read.
    ASSERT_TRUE(waitUntil([&] { return !video.runPids().empty(); }));
    const int pid = video.runPids().front();
    // The process must be seen alive first. Otherwise the last expectation would also pass for a
    // render that had ended by itself.
    ASSERT_FALSE(VideoRig::processIsGone(pid));

    // Closing the main window quits; the application object's end stops the render.
    app->mainWindow().close();
    // Closing hides the window but does not destroy it: the application object still owns it and
    // can be asked for it.
    EXPECT_FALSE(app->mainWindow().isVisible());
    // No wait follows this line, so the child must already be gone when the destructor returns,
    // not merely have been told to stop.
    app.reset();
    EXPECT_TRUE(VideoRig::processIsGone(pid));
}

// Reordered weights still being kept when the program quits (their writer held by work that has
// not ended) are given up, and the write is over once the application object has gone.
TEST(Application, QuittingEndsAWriteOfReorderedWeightsStillRunning)
{
    QTemporaryDir folder;
    HeldWeightsWrite held(std::filesystem::path(folder.path().toStdString()) / "weights");
    // A weak pointer watches the writer's copies of the weights without keeping them alive, so it
    // expires exactly when their last owner lets go.
    std::weak_ptr<const void> copies;
    // This writer is not handed to the application and is still alive after app.reset(). The
    // expired copies therefore show that quitting ends a write whose writer the application object
    // was never given.
    tensor::PreparedWeightsWriter lingering;
    lingering.writeLater(held.file, "id", HeldWeightsWrite::networks(copies));
    // Quitting before the write had begun would prove nothing about one that is under way.
    ASSERT_TRUE(held.waitUntilWriting());

    ModelRig rig;
    auto app = std::make_unique<VellumarkApp>(VellumarkApp::Options{
        nullptr, nullptr, [&] { return std::move(rig.model); }, std::make_unique<CountingUpdater>(), {}});
    app->showMainWindow();
    app->mainWindow().close();
    // Draining has to go on while app.reset() occupies this thread, so it gets its own. Without
    // launch::async it might be deferred until get(), which comes after the reset.
    auto reading = std::async(std::launch::async, [&] { held.drain(); });
    app.reset();
    // Checked straight after the reset, before the drain is joined: the write has to be over by
    // the time the destructor returns.
    EXPECT_TRUE(copies.expired()) << "the write still held its copies";
    // Joins the draining thread before the files are looked at, and passes on an exception thrown
    // there.
    reading.get();
    // A write that was given up leaves neither the finished file nor its partial one behind.
    EXPECT_FALSE(std::filesystem::exists(held.file));
    EXPECT_FALSE(std::filesystem::exists(held.partial));
}

// Runs the real session against a local hub server: settings through the model, Ctrl+Return to
// generate, then Ctrl+S to export. Each stage is checked before the next, so that a failure points
// at the stage that broke.
TEST(Application, TheImageRoadFromAFreshHomeFolderToAnExportedPng)
{
    QTemporaryDir root;
    const QString home = root.filePath("home");
    QDir().mkpath(home);
    QTemporaryDir served;
    // The tiny model lies in a folder named by its repository ID below the served root, where a
    // client pointed at this server looks for it.
    writeTinyRepository(served.path() + u'/' + repositoryID(ModelPreset::stableDiffusion15),
                        TinyArchitecture::sd15, WeightFiles::both, 5);
    HubServer server(served.path());
    ASSERT_TRUE(server.start());
    // The variables are set before the application exists, so that its paths and hub address come
    // from them. Being declared earlier, the scope also outlives the application and restores them
    // after it has gone.
    EnvironmentScope environment;
    environment.set("HOME", home);
    environment.set("XDG_DATA_HOME", home + "/.local/share");
    environment.set("HF_ENDPOINT", server.url().toString());

    // The test keeps its own share of the scripted dialogs, to queue an answer later and to read
    // what was asked.
    auto panels = std::make_shared<ScriptedFileDialogs>();
    VellumarkApp::Options options;
    options.fileDialogs = panels;
    options.secrets = std::make_shared<MemorySecretStore>();
    options.updater = std::make_unique<CountingUpdater>();
    // No session factory was given, so the application builds its own session; the dialogs, the
    // secret store and the updater are the parts replaced here.
    VellumarkApp app(std::move(options));
    app.showMainWindow();
    MainWindow &window = app.mainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Session &model = app.session();
    EXPECT_EQ(model.sessionModel().selection(), WorkspaceSection::studio);
    EXPECT_EQ(window.rootView()->detail()->screen()->property("section").toString(), "studio");
    ASSERT_TRUE(window.rootView()->historyLoadStarted());
    // Guards the history of whoever runs the tests: the run must write below the temporary home.
    EXPECT_TRUE(model.sessionModel().historyDirectory().startsWith(home));

    // The Studio screen's controls, through the model, and the File menu's Ctrl+Return.
    model.studio().selectPreset(ModelPreset::stableDiffusion15);
    model.studio().setPrompt(QStringLiteral("a red castle on a mountain"));
    model.studio().setSteps(2);
    model.studio().setWidth(256);
    model.studio().setHeight(256);
    // The seed goes in as text and comes back as the number 7 in the saved record.
    model.studio().setSeedText(QStringLiteral("7"));
    window.activateWindow();
    // Qt delivers window shortcuts only in an active window, so the key press below would
    // otherwise do nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_TRUE(window.commands()->generateAction()->isEnabled());
    QTest::keyClick(&window, Qt::Key_Return, Qt::ControlModifier);
    // The model must be busy as soon as the key press returns. If it were not, the wait below
    // could end at once, before the run had begun.
    ASSERT_TRUE(model.studio().isStudioBusy());
    // This one wait covers the whole run: the home folder is fresh, so the model has to be fetched
    // from the local server before it can be loaded and used.
    ASSERT_TRUE(waitUntil([&] { return !model.studio().isStudioBusy(); }));
    ASSERT_EQ(model.studio().workState(), WorkState::ready(ModelPreset::stableDiffusion15))
        << model.sessionModel().errorMessage().toStdString();

    ASSERT_TRUE(model.studio().currentImageData());
    EXPECT_EQ(QImage::fromData(*model.studio().currentImageData(), "PNG").size(), QSize(256, 256));
    ASSERT_EQ(model.sessionModel().history().size(), 1u);
    const GenerationRecord record = model.sessionModel().history().front();
    const QString historyFolder = home + "/.local/share/Vellumark/History";
    // The history keeps the very bytes the Studio shows, not a second encoding of the image; the
    // record lies beside it under its ID.
    EXPECT_EQ(readFile(historyFolder + "/" + record.imageFilename), *model.studio().currentImageData());
    EXPECT_TRUE(QFileInfo::exists(historyFolder + "/" + record.id + ".json"));
    EXPECT_EQ(record.prompt, "a red castle on a mountain");
    EXPECT_EQ(record.seed, 7u);

    const QString exported = root.filePath("castle.png");
    // The answer has to be queued before the shortcut, because the export asks for a file name as
    // soon as it starts.
    panels->answers.push_back(exported);
    ASSERT_TRUE(window.commands()->exportAction()->isEnabled());
    QTest::keyClick(&window, Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(exported); }));
    // One key press leads to one question; a second would mean that two shortcuts had answered.
    ASSERT_EQ(panels->asked.size(), 1u);
    EXPECT_EQ(panels->asked.front().proposedName, "Generation.png");
    EXPECT_EQ(QImage(exported).size(), QSize(256, 256));
    EXPECT_FALSE(model.sessionModel().isPresentingError())
        << model.sessionModel().errorMessage().toStdString();
}

TEST(Application, ATerminateSignalBecomesAnOrdinaryQuit)
{
    // Has to exist before the first raise(), since an unhandled SIGTERM would end the test process
    // itself. The trailing underscore keeps the name clear of Qt's signals macro.
    QuitSignals signals_;
    int quits = 0;
    QObject::connect(&signals_, &QuitSignals::quitRequested, [&] { ++quits; });
    ASSERT_EQ(::raise(SIGTERM), 0);
    // The request may arrive after raise() has returned, so the count is waited for and not read
    // at once.
    ASSERT_TRUE(waitUntil([&] { return quits == 1; }));
    ::raise(SIGINT);
    // The object goes on listening after its first signal, and SIGINT leads to the same request as
    // SIGTERM.
    EXPECT_TRUE(waitUntil([&] { return quits == 2; }));
}

TEST(Application, SettingsOpensOnTheAskedTabAndAReopenedWindowStartsWithoutTheTypedToken)
{
    ModelRig rig;
    VellumarkApp::Options options;
    options.makeSession = [&] { return std::move(rig.model); };
    options.updater = std::make_unique<CountingUpdater>();
    VellumarkApp app(std::move(options));
    // Opens settings three times: afresh, again while open, and after a close. The typed token
    // tells the cases apart, since it survives the second and must be gone after the third.
    app.openSettings(SettingsWindow::Tab::videoModels);
    SettingsWindow *first = &app.settingsWindow();
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->tabs()->currentIndex(), 2);
    auto *token = first->findChild<QLineEdit *>(QStringLiteral("settings.token"));
    ASSERT_TRUE(token);
    token->setText(QStringLiteral("hf_typed"));
    app.openSettings(SettingsWindow::Tab::about); // still open: the same window
    EXPECT_EQ(&app.settingsWindow(), first);
    EXPECT_EQ(first->tabs()->currentIndex(), 0);
    EXPECT_EQ(token->text(), "hf_typed");

    first->close();
    app.openSettings(SettingsWindow::Tab::videoModels);
    // The field is looked up anew, as neither the old window pointer nor the old field is to be
    // relied on once that window has closed.
    auto *fresh = app.settingsWindow().findChild<QLineEdit *>(QStringLiteral("settings.token"));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->text().isEmpty());
    EXPECT_FALSE(app.settingsWindow().tokenStatus());
}

TEST(Application, VideoModelRowsStayWholeAcrossCategorySwitchesAndTheVideoScreenOpensOnThem)
{
    QTemporaryDir root;
    const QString home = root.filePath("home");
    QDir().mkpath(home);
    EnvironmentScope environment;
    environment.set("HOME", home);
    environment.set("XDG_DATA_HOME", home + "/.local/share");
    // No internet: nothing listens on the discard port.
    environment.set("HF_ENDPOINT", QStringLiteral("http://127.0.0.1:9"));

    VellumarkApp::Options options;
    options.fileDialogs = std::make_shared<ScriptedFileDialogs>();
    options.secrets = std::make_shared<MemorySecretStore>();
    options.updater = std::make_unique<CountingUpdater>();
    VellumarkApp app(std::move(options));
    app.showMainWindow();
    MainWindow &window = app.mainWindow();
    // Fixes the width the rows are laid out in, which matters because a row's needed height can
    // depend on its width.
    window.resize(1280, 900);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    Session &model = app.session();

    // The screen shown; the one left behind is deleted later.
    const auto modelsScreen = [&]() -> ModelsView * {
        // After a change of section the old screen can still be among the window's children, so
        // being visible is what picks the current one. There may be none, and callers have to
        // allow for null.
        for (ModelsView *screen : window.findChildren<ModelsView *>())
            if (screen->isVisible())
                return screen;
        return nullptr;
    };
    // Every row at least as high as it asks to be, at the width it has.
    const auto rowsAreWhole = [&] {
        ModelsView *screen = modelsScreen();
        // An empty list counts as a failure; otherwise the loop below would pass without having
        // looked at a row.
        if (!screen || screen->videoRows().empty())
            return false;
        for (VideoModelLibraryRow *row : screen->videoRows()) {
            // Takes the larger of the two heights a row can ask for. With a hint of 60 and 84
            // needed at the present width, the need is 84, and a row laid out at 70 is cut off.
            const int need = std::max(row->sizeHint().height(),
                                      row->hasHeightForWidth() ? row->heightForWidth(row->width()) : 0);
            if (!row->isVisible() || row->height() < need)
                return false;
        }
        return true;
    };

    model.sessionModel().setSelection(WorkspaceSection::models);
    ModelsView *screen = modelsScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->category(), ModelLibraryCategory::images);
    auto *videos = screen->findChild<QAbstractButton *>(QStringLiteral("models.category.videos"));
    auto *images = screen->findChild<QAbstractButton *>(QStringLiteral("models.category.images"));
    ASSERT_TRUE(videos && images);
    QTest::mouseClick(videos, Qt::LeftButton);
    ASSERT_GT(screen->videoRows().size(), 1u);
    // Rows get their final heights once the event loop has run the layout, so the check is
    // repeated until it holds or the wait gives up.
    EXPECT_TRUE(waitUntil(rowsAreWhole));
    QTest::mouseClick(images, Qt::LeftButton);
    QTest::mouseClick(videos, Qt::LeftButton);
    EXPECT_TRUE(waitUntil(rowsAreWhole));
    // A filter refills the list.
    auto *family = screen->findChild<QComboBox *>(QStringLiteral("models.family"));
    ASSERT_TRUE(family);
    family->setCurrentIndex(family->findData(QStringLiteral("LTX")));
    // QComboBox emits activated for a user's choice but not for setCurrentIndex(), so the test
    // emits it to stand for the click.
    emit family->activated(family->currentIndex());
    EXPECT_TRUE(waitUntil(rowsAreWhole));
    family->setCurrentIndex(0);
    emit family->activated(0);
    EXPECT_TRUE(waitUntil(rowsAreWhole));

    // The video screen's "Open Models" lands on the video models; the rail on the image ones.
    model.sessionModel().setSelection(WorkspaceSection::video);
    model.video().setVideoPrompt(QStringLiteral("a lighthouse in fog"));
    auto *bar = window.findChild<VideoRunBar *>();
    ASSERT_TRUE(bar);
    // The button appears some time after the prompt has been set, and a click on it while hidden
    // would not count as a user's.
    ASSERT_TRUE(waitUntil([&] { return bar->secondaryButton()->isVisible(); }));
    EXPECT_EQ(bar->secondaryButton()->text(), QStringLiteral("Open Models"));
    QTest::mouseClick(bar->secondaryButton(), Qt::LeftButton);
    ASSERT_EQ(model.sessionModel().selection(), WorkspaceSection::models);
    ASSERT_TRUE(modelsScreen());
    EXPECT_EQ(modelsScreen()->category(), ModelLibraryCategory::videos);
    EXPECT_TRUE(waitUntil(rowsAreWhole));
    // Leaving for another section first makes the next step a real change of section, which opens
    // the screen anew. The video category asked for by the button must not have stuck.
    model.sessionModel().setSelection(WorkspaceSection::studio);
    model.sessionModel().setSelection(WorkspaceSection::models);
    ASSERT_TRUE(modelsScreen());
    EXPECT_EQ(modelsScreen()->category(), ModelLibraryCategory::images);
}

namespace {

// A file manager as the desktop runs one, answering ShowItems.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry for each call received, holding the URIs that call named.
    QList<QStringList> shown;

public slots:
    // D-Bus finds the slot by its name and argument types, so both must match the interface: a
    // list of URIs and a startup ID, which is not used here.
    void ShowItems(const QStringList &uris, const QString &) { shown << uris; }
};

} // namespace

namespace {

// A home with a Desktop folder, the session bus `bus`, and a rendered video the real program
// saves to that Desktop.
struct DesktopSave {
    // Prepares folders and variables but builds no application; that waits for
    // saveVideoToDesktop(), so that the program starts with the environment already in place.
    explicit DesktopSave(const PrivateBus &bus)
    {
        QDir().mkpath(home + "/Desktop");
        writeFile(video, "not really a video");
        environment.set("HOME", home);
        environment.set("XDG_DATA_HOME", home + "/.local/share");
        // A desktop can name another Desktop folder in user-dirs.dirs below the configuration
        // folder. Pointing that at the fresh home keeps the tester's own setting out.
        environment.set("XDG_CONFIG_HOME", home + "/.config");
        environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    }

    // Builds the application with its real session, opens a record that points at the prepared
    // file, and saves it. It shows no window, and what happens on the bus is left for the caller
    // to wait for.
    void saveVideoToDesktop()
    {
        VellumarkApp::Options options;
        options.secrets = std::make_shared<MemorySecretStore>();
        options.updater = std::make_unique<CountingUpdater>();
        app = std::make_unique<VellumarkApp>(std::move(options));
        VideoGenerationRecord record;
        record.videoPath = video;
        record.modelID = videoModelCatalogue().front().id;
        app->session().video().openVideoRecord(record);
        app->session().video().saveVideoToDesktop();
    }

    // The member order matters: home and video are worked out from root, so root has to come
    // first.
    QTemporaryDir root;
    const QString home = root.filePath("home");
    const QString video = root.filePath("render.mp4");
    EnvironmentScope environment;
    // Declared last and so destroyed first: the application goes while its environment and folders
    // still exist.
    std::unique_ptr<VellumarkApp> app;
};

} // namespace

TEST(Application, SavingAVideoToTheDesktopShowsItSelectedInTheFileManager)
{
    PrivateBus bus;
    if (!bus.isRunning())
        GTEST_SKIP() << "dbus-daemon is not installed";
    // The test plays the file manager through a connection of its own to the private bus.
    QDBusConnection desktop(bus.connect());
    FakeFileManager manager;
    // The object is registered before the service name is taken, so that a caller who sees the
    // name also finds something to answer it.
    ASSERT_TRUE(
        desktop.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(desktop.registerService("org.freedesktop.FileManager1"));

    DesktopSave save(bus);

    save.saveVideoToDesktop();
    ASSERT_TRUE(waitUntil([&] { return !manager.shown.isEmpty(); }));
    // Exactly one URI is expected, in encoded form, and it names the copy on the Desktop, not the
    // render it was made from.
    EXPECT_EQ(manager.shown.front(),
              QStringList{QUrl::fromLocalFile(save.home + "/Desktop/render.mp4").toString(QUrl::FullyEncoded)});
}

namespace {

// Catches the folders the desktop is asked to open (QDesktopServices' handler of file URLs).
class FolderCatcher : public QObject {
    Q_OBJECT
public:
    // From here on QDesktopServices passes file URLs to this object's open slot instead of
    // starting a program. Qt calls the slot by name, so it must stay a slot called open.
    FolderCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
    // The handler is global to the process and would otherwise go on pointing at a destroyed
    // object.
    ~FolderCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened << url; }
};

} // namespace

// The bus runs but nothing here registers the file manager's name on it, so the program has to
// fall back. It opens the folder itself, not the saved file.
TEST(Application, SavingAVideoToTheDesktopWhereNoFileManagerAnswersOpensTheDesktopFolder)
{
    PrivateBus bus;
    if (!bus.isRunning())
        GTEST_SKIP() << "dbus-daemon is not installed";
    DesktopSave save(bus);
    FolderCatcher desktop;

    save.saveVideoToDesktop();
    ASSERT_TRUE(waitUntil([&] { return !desktop.opened.isEmpty(); }));
    EXPECT_EQ(desktop.opened.front(), QUrl::fromLocalFile(save.home + "/Desktop"));
}

#include "ApplicationTest.moc"

TEST(Application, SettingsAndAboutOpenOverTheMainWindowAndTheAcknowledgementsKeepTheNoticeLinesWhole)
{
    ModelRig rig;
    VellumarkApp::Options options;
    options.makeSession = [&] { return std::move(rig.model); };
    options.updater = std::make_unique<CountingUpdater>();
    VellumarkApp app(std::move(options));
    app.showMainWindow();
    MainWindow &window = app.mainWindow();
    // Moves the window to a chosen place, so that being centred over it is less likely to come
    // about by chance.
    window.move(260, 140);
    // Allows 40 pixels of horizontal and vertical distance added together: 25 across and 10 down
    // passes, 30 and 20 does not.
    const auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 40; };

    app.openSettings(SettingsWindow::Tab::about);
    SettingsWindow &settings = app.settingsWindow();
    ASSERT_TRUE(settings.isVisible());
    EXPECT_TRUE(near(settings.geometry().center(), window.geometry().center()))
        << settings.geometry().center().x() << "," << settings.geometry().center().y();

    auto *button = settings.findChild<QPushButton *>(QStringLiteral("settings.about.acknowledgements"));
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    // The click has returned with the dialog still open, so opening it must not block in an event
    // loop of its own.
    auto *dialog = settings.findChild<QDialog *>(QStringLiteral("settings.acknowledgements"));
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto *text = dialog->findChild<QPlainTextEdit *>(QStringLiteral("settings.acknowledgements.text"));
    ASSERT_TRUE(text);
    // A guard for the loop below, which would show little on an empty or very short text.
    EXPECT_GT(text->blockCount(), 20);
    // Each line of the notice is one line on screen, whole.
    for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next())
        EXPECT_EQ(block.layout()->lineCount(), 1) << block.text().toStdString();
    // Completes the line count above. With wrapping, a long line would count as two; without it,
    // the line would count as one but give this bar a range to scroll.
    EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0);
    dialog->close();
}

TEST(Application, TheWindowIconIsDrawnFromTheProgramsOwnResources)
{
    // No icon theme is installed here: the icon must come from the program itself.
    const QIcon icon = VellumarkApp::applicationIcon();
    ASSERT_FALSE(icon.isNull());
    const QImage image = icon.pixmap(QSize(64, 64)).toImage();
    ASSERT_EQ(image.size(), QSize(64, 64));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0); // outside the rounded plate
    // Midway across and close to the lower edge, at row 57 of 0 to 63, where the plate has to be
    // opaque. Lightness runs from 0 to 255, so below 40 is very dark.
    const QColor plate = image.pixelColor(32, 57);
    EXPECT_EQ(plate.alpha(), 255);
    EXPECT_LT(plate.lightness(), 40); // the dark plate
}
