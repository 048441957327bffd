#include "shell/Application.h"

#include "core/HardwareProfile.h"
#include "core/HistoryStore.h"
#include "core/PictureFile.h"
#include "design/Appearance.h"
#include "design/InstrumentStyle.h"
#include "design/QtFileDialogs.h"
#include "design/Typography.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "shell/MainWindow.h"
#include "shell/QuitSignals.h"
#include "shell/Updater.h"
#include "tensor/PreparedWeights.h"

#include <QApplication>
#include <QIcon>
#include <QThread>

namespace vm {

void VellumarkApp::prepareApplication()
{
    // One limit for every picture decoded anywhere in the program, before any is.
    applyPictureDecodeLimit();
    QApplication::setStyle(new InstrumentStyle);
    QApplication::setWindowIcon(applicationIcon());
    Typography::registerFonts();
    Typography::applyApplicationFont();
    // The stored appearance and its palette, before any window exists.
    AppearancePreference::shared().applyToApplication();
}

QIcon VellumarkApp::applicationIcon()
{
    return QIcon(QStringLiteral(":/vellumark/vellumark.svg"));
}

VellumarkApp::VellumarkApp(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_appearance(AppearancePreference::shared())
{
    m_updater = m_options.updater ? std::move(m_options.updater)
                                  : std::make_unique<PackageUpdater>(updaterShouldStart());
    m_fileDialogs = m_options.fileDialogs ? m_options.fileDialogs : std::make_shared<QtFileDialogs>();
}

VellumarkApp::~VellumarkApp()
{
    // Windows first, as their views read the models; then the session, whose end stops every
    // engine run and child process and waits for them.
    m_settings.reset();
    m_mainWindow.reset();
    m_session.reset();
    // Reordered weights still being kept for the next start are given up rather than left
    // running into the program's end, where what they use goes.
    tensor::stopPreparedWeightsWrites();
}

std::unique_ptr<Session> VellumarkApp::makeSession()
{
    // Everything not named here (the engines, the stores, the libraries, the file reveal) is
    // the session's own default.
    const Paths paths = Paths::fromEnvironment();
    auto store = std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths));
    Session::Dependencies dependencies;
    dependencies.paths = paths;
    dependencies.fileDialogs = m_fileDialogs;
    dependencies.secrets = m_options.secrets;
    return std::make_unique<Session>(std::move(store), MacHardwareProfile::current(),
                                     std::move(dependencies));
}

Session &VellumarkApp::session()
{
    if (!m_session)
        m_session = m_options.makeSession ? m_options.makeSession() : makeSession();
    return *m_session;
}

MainWindow &VellumarkApp::mainWindow()
{
    if (!m_mainWindow) {
        MainWindow::Actions actions{[this] { openSettings(SettingsWindow::Tab::about); },
                                    [this] { openSettings(SettingsWindow::Tab::about); }, [this] { quit(); }};
        m_mainWindow = std::make_unique<MainWindow>(session(), m_appearance, *m_updater, std::move(actions),
                                                    m_options.screens);
        connect(m_mainWindow.get(), &MainWindow::closed, this, &VellumarkApp::quit);
    }
    return *m_mainWindow;
}

void VellumarkApp::showMainWindow()
{
    mainWindow().show();
}

SettingsWindow &VellumarkApp::settingsWindow()
{
    if (!m_settings)
        m_settings = std::make_unique<SettingsWindow>(session(), m_appearance, m_fileDialogs);
    return *m_settings;
}

void VellumarkApp::openSettings(SettingsWindow::Tab tab)
{
    // A closed Settings window starts afresh: no typed token and no status kept from before.
    if (m_settings && !m_settings->isVisible())
        m_settings.reset();
    SettingsWindow &settings = settingsWindow();
    settings.showTab(tab);
    // A window that opens comes up over the main window, not wherever the desktop puts it.
    if (!settings.isVisible() && m_mainWindow && m_mainWindow->isVisible())
        settings.move(m_mainWindow->frameGeometry().center() - settings.rect().center());
    settings.show();
    settings.raise();
    settings.activateWindow();
}

void VellumarkApp::quit()
{
    if (m_quitting)
        return;
    m_quitting = true;
    // The windows go now; the session and its engines and child processes end with this
    // object, once the event loop has returned (a menu command that quits is still running).
    if (m_settings)
        m_settings->close();
    if (m_mainWindow)
        m_mainWindow->hide();
    // Outside the event loop (a test driving the object) there is no loop to leave, and
    // asking would make every later loop of the process return at once.
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::quit();
}

int runVellumark(int argc, char **argv)
{
    // Qt's GStreamer media backend crashes on some installations when a video loads; the FFmpeg
    // one decodes with the same libav the rest of the program uses. A user's choice stands.
    if (!qEnvironmentVariableIsSet("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    QApplication::setAttribute(Qt::AA_Use96Dpi);
    QApplication::setOrganizationName(QStringLiteral("Vellumark"));
    QApplication::setApplicationName(QStringLiteral("Vellumark"));
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("vellumark"));
    // The main window decides when the application ends, also with Settings open.
    application.setQuitOnLastWindowClosed(false);
    VellumarkApp::prepareApplication();
    VellumarkApp app;
    QuitSignals quitSignals;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &app, &VellumarkApp::quit);
    app.showMainWindow();
    return application.exec();
}

} // namespace vm
