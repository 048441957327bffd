#pragma once

#include "shell/WorkspaceDetail.h"
#include "workspace/ScenePhase.h"

#include <QWidget>

#include <optional>

namespace vm {

class AlertPresenter;
class AppearancePreference;
class Hairline;
class ModuleRail;
class RenderWatchBar;
class StoppedRenderBar;
class Session;

// The main window's content: the module rail, a hairline, and the detail column with the
// render-watch bar (while a video renders) above the selected workspace. Applies the
// appearance and starts the one load of the histories when first shown, stops image renders
// when the window goes to the background (saying so in a bar above the workspace), and shows
// the session's error alert.
class RootView : public QWidget {
    Q_OBJECT
public:
    RootView(Session &model, AppearancePreference &appearance, QWidget *parent = nullptr,
             WorkspaceDetail::ScreenFactory screens = {});

    ModuleRail *rail() const { return m_rail; }
    RenderWatchBar *watchBar() const { return m_watchBar; }
    StoppedRenderBar *stoppedBar() const { return m_stoppedBar; }
    WorkspaceDetail *detail() const { return m_detail; }
    AlertPresenter *alert() const { return m_alert; }
    // Whether the load of the histories has been started.
    bool historyLoadStarted() const { return m_historyLoadStarted; }

public slots:
    // Called on every change of the window's scene phase after the first.
    void scenePhaseChanged(vm::ScenePhase phase);
    // Selects the video workspace (the watch bar's action).
    void openVideo();

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    // The image workspace whose render is under way, if any.
    std::optional<WorkspaceSection> renderingImageWorkspace() const;

    Session &m_model;
    AppearancePreference &m_appearance;
    ModuleRail *m_rail = nullptr;
    RenderWatchBar *m_watchBar = nullptr;
    Hairline *m_watchBarLine = nullptr;
    StoppedRenderBar *m_stoppedBar = nullptr;
    WorkspaceDetail *m_detail = nullptr;
    AlertPresenter *m_alert = nullptr;
    bool m_historyLoadStarted = false;
    bool m_imageRendering = false;
};

} // namespace vm
