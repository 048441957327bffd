#pragma once

#include "shell/WorkspaceDetail.h"

#include <QMainWindow>

namespace vm {

class AppearancePreference;
class MenuCommands;
class RootView;
class ScenePhaseTracker;
class Session;
class Updater;

// The main window "Vellumark": the root view, the menu bar's commands and the scene phase
// that the root view answers. Closing it quits the application.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize defaultSize{1280, 840};
    static constexpr QSize minimumContentSize{1120, 720};

    struct Actions {
        std::function<void()> openAbout;
        std::function<void()> openSettings;
        std::function<void()> quit;
    };

    MainWindow(Session &model, AppearancePreference &appearance, Updater &updater, Actions actions,
               WorkspaceDetail::ScreenFactory screens = {}, QWidget *parent = nullptr);

    RootView *rootView() const { return m_root; }
    MenuCommands *commands() const { return m_commands; }
    ScenePhaseTracker *scenePhase() const { return m_phase; }

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    RootView *m_root = nullptr;
    MenuCommands *m_commands = nullptr;
    ScenePhaseTracker *m_phase = nullptr;
};

} // namespace vm
