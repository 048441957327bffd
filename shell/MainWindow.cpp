/*
 * Assembles the main window from the root view, the menu bar's commands and a phase tracker whose
 * changes go straight to the root view. An accepted close is passed on as closed(), on which the
 * application object quits.
 */
#include "shell/MainWindow.h"

#include "shell/MenuCommands.h"
#include "shell/RootView.h"
#include "shell/ScenePhaseTracker.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QMenuBar>

namespace vm {

MainWindow::MainWindow(Session &model, AppearancePreference &appearance, Updater &updater, Actions actions,
                       WorkspaceDetail::ScreenFactory screens, QWidget *parent)
    : QMainWindow(parent)
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QCoreApplication::translate("vm::MainWindow", "Vellumark"));
    m_root = new RootView(model, appearance, this, std::move(screens));
    setCentralWidget(m_root);
    m_commands = new MenuCommands(*menuBar(), model, appearance, updater,
                                  {actions.openAbout, actions.openSettings, actions.quit}, this);
    // The menu bar's height is added so that the content below it, not the whole window, starts at
    // 1280 × 840.
    resize(defaultSize.width(), defaultSize.height() + menuBar()->sizeHint().height());
    m_phase = new ScenePhaseTracker(this, this);
    connect(m_phase, &ScenePhaseTracker::phaseChanged, m_root, &RootView::scenePhaseChanged);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    QMainWindow::closeEvent(event);
    if (event->isAccepted())
        emit closed();
}

} // namespace vm
