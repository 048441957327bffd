#pragma once

#include "shell/MenuState.h"

#include <QObject>

#include <functional>

class QAction;
class QActionGroup;
class QMenu;
class QMenuBar;

namespace vm {

class AppearancePreference;
class Session;
class Updater;

// The menu bar's commands: Vellumark (About, Check for Updates…, Settings…, Quit), File
// (Generate, Cancel Generation, Export), Go (the nine sections in rail order, Ctrl+1 to
// Ctrl+9, the open one checked) and Appearance (System, Light, Dark). Titles and
// enabled states are one pure function of the models (menuState), recomputed on every model
// change, so the shortcuts work without the menu being opened. Each key sequence has one
// owner: while Generate is disabled (every section but Studio and Video) the screens' own
// run shortcuts may take Ctrl+Return.
class MenuCommands : public QObject {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> openAbout;
        std::function<void()> openSettings;
        std::function<void()> quit;
    };

    MenuCommands(QMenuBar &bar, Session &model, AppearancePreference &appearance, Updater &updater,
                 Actions actions, QObject *parent = nullptr);

    QMenu *applicationMenu() const { return m_applicationMenu; }
    QMenu *fileMenu() const { return m_fileMenu; }
    QMenu *goMenu() const { return m_goMenu; }
    QMenu *appearanceMenu() const { return m_appearanceMenu; }
    QAction *generateAction() const { return m_generate; }
    QAction *cancelAction() const { return m_cancel; }
    QAction *exportAction() const { return m_export; }

    void refresh();

private:
    void generate();
    void cancelGeneration();
    void exportOutput();

    Session &m_model;
    AppearancePreference &m_appearance;
    QMenu *m_applicationMenu = nullptr;
    QMenu *m_fileMenu = nullptr;
    QMenu *m_goMenu = nullptr;
    QMenu *m_appearanceMenu = nullptr;
    QAction *m_generate = nullptr;
    QAction *m_cancel = nullptr;
    QAction *m_export = nullptr;
    QActionGroup *m_appearanceGroup = nullptr;
    QActionGroup *m_sectionGroup = nullptr;
};

} // namespace vm
