#pragma once

#include "shell/Session.h"
#include "shell/SettingsWindow.h"
#include "shell/Updater.h"
#include "shell/WorkspaceDetail.h"

#include <QIcon>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QApplication;

namespace vm {

class AppearancePreference;
class FileDialogs;
class MainWindow;
class SecretStore;
class Updater;

// The application object: the one session, the program's composition root (built the first time
// anything reads it), the shared appearance preference, the updater, the main window and the
// Settings window. Quitting or closing the main window closes every window and then destroys the
// session, which stops every engine and child process and waits for them.
class VellumarkApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The open and save panels the models ask through; default: the Qt panels.
        std::shared_ptr<FileDialogs> fileDialogs;
        // The keyring; default: the desktop's secret service.
        std::shared_ptr<SecretStore> secrets;
        // Builds the session instead of makeSession (tests hand in stand-in engines).
        std::function<std::unique_ptr<Session>()> makeSession;
        std::unique_ptr<Updater> updater; // default: started unless under a test harness
        WorkspaceDetail::ScreenFactory screens;
    };

    // Applies the design system to the application: the Fusion style, the fonts and the
    // icon font, and the stored appearance with its palette. Before the first window.
    static void prepareApplication();
    // The program's icon, from its own resources (the window icon, installed or not).
    static QIcon applicationIcon();

    explicit VellumarkApp(Options options = {}, QObject *parent = nullptr);
    ~VellumarkApp() override;

    Session &session();
    bool hasSession() const { return m_session != nullptr; }
    AppearancePreference &appearance() const { return m_appearance; }
    Updater &updater() const { return *m_updater; }
    const std::shared_ptr<FileDialogs> &fileDialogs() const { return m_fileDialogs; }

    MainWindow &mainWindow();
    void showMainWindow();
    SettingsWindow &settingsWindow();
    void openSettings(SettingsWindow::Tab tab = SettingsWindow::Tab::about);

    // Closes the windows, stops everything the session runs and leaves the event loop.
    void quit();

    // The builder of the session: the default image history, this computer's profile.
    std::unique_ptr<Session> makeSession();

private:
    Options m_options;
    AppearancePreference &m_appearance;
    std::unique_ptr<Updater> m_updater;
    std::shared_ptr<FileDialogs> m_fileDialogs;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<SettingsWindow> m_settings;
    bool m_quitting = false;
};

// The program: the application object in a QApplication's event loop.
int runVellumark(int argc, char **argv);

} // namespace vm
