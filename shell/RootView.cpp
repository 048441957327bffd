/*
 * Lays out the window, with the rail at the left and a column of render bars and the current
 * workspace beside it, and keeps them in step with the session's models. Control runs in a circle:
 * the rail or the watch bar asks for a section, the session model takes it, and its changed signal
 * runs refresh(), which writes the state back into the widgets. Scene phase changes come in
 * separately and stop image renders in the background.
 */
#include "shell/RootView.h"

#include "design/Appearance.h"
#include "design/Palette.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/AlertPresenter.h"
#include "shell/ModuleRail.h"
#include "shell/RenderWatchBar.h"
#include "shell/Session.h"
#include "shell/StoppedRenderBar.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

namespace vm {

RootView::RootView(Session &model, AppearancePreference &appearance, QWidget *parent,
                   WorkspaceDetail::ScreenFactory screens)
    : QWidget(parent), m_model(model), m_appearance(appearance)
{
    setObjectName(QStringLiteral("root"));
    setMinimumSize(1120, 720);

    m_rail = new ModuleRail(this);
    auto *railLine = new Hairline(Qt::Vertical, ColorRole::line, this);
    railLine->setObjectName(QStringLiteral("root.railLine"));

    auto *column = new QWidget(this);
    column->setObjectName(QStringLiteral("root.detail"));
    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_watchBar = new RenderWatchBar(column);
    m_watchBarLine = new Hairline(Qt::Horizontal, ColorRole::line, column);
    m_watchBarLine->setObjectName(QStringLiteral("watchBar.line"));
    m_stoppedBar = new StoppedRenderBar(column);
    // Takes no room in the column until scenePhaseChanged has a stopped render to report.
    m_stoppedBar->hide();
    m_detail = new WorkspaceDetail(model, column, std::move(screens));
    stack->addWidget(m_watchBar);
    stack->addWidget(m_watchBarLine);
    stack->addWidget(m_stoppedBar);
    // The workspace gets the height the bars leave, and grows back when they hide.
    stack->addWidget(m_detail, 1);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_rail);
    row->addWidget(railLine);
    row->addWidget(column, 1);
    // The rail's title label reaches over the hairline and the workspace, above both.
    m_rail->setLabelHost(this);

    // The presenter reads and clears the error through these callbacks, so the session model stays
    // its one owner; refresh() makes it look again.
    m_alert = new AlertPresenter(
        this, {[this] { return m_model.sessionModel().isPresentingError(); },
               [this] { return m_model.sessionModel().errorMessage(); },
               [this](bool presenting) { m_model.sessionModel().setIsPresentingError(presenting); }});

    // The rail is not updated here; its new selection arrives through the model's changed signal.
    connect(m_rail, &ModuleRail::selectionRequested, this,
            [this](WorkspaceSection section) { m_model.sessionModel().setSelection(section); });
    connect(m_watchBar, &RenderWatchBar::showVideo, this, &RootView::openVideo);
    connect(&m_model.sessionModel(), &SessionModel::changed, this, [this] { refresh(); });
    connect(&m_model.video(), &VideoWorkspaceModel::changed, this, [this] { refresh(); });
    // A render that starts again makes the note of the stopped one old news; reports of the
    // stopping render itself leave it.
    m_imageRendering = m_model.sessionModel().isImageGenerationBusy();
    const auto hideStoppedBarOnRender = [this] {
        const bool rendering = m_model.sessionModel().isImageGenerationBusy();
        // Only the step from idle to rendering hides the bar. A report with the render still busy,
        // or just ended, merely updates the flag.
        if (rendering && !m_imageRendering)
            m_stoppedBar->hide();
        m_imageRendering = rendering;
    };
    connect(&m_model.sessionModel(), &SessionModel::rendersChanged, this, hideStoppedBarOnRender);
    // No signal has come yet, so the first state is fetched by hand.
    refresh();
}

// Runs on a change of either model and writes the full state each time, so it needs no knowledge
// of what changed.
void RootView::refresh()
{
    const WorkspaceSection selection = m_model.sessionModel().selection();
    const VideoWorkState &video = m_model.video().videoState();
    m_rail->setSelection(selection);
    m_rail->setVideoBusy(video.isBusy());
    // The rail's mark follows isBusy(), while the bar needs the Generating state for its stage and
    // progress; in any other state the bar and its line hide together.
    if (const auto *rendering = video.as<VideoWorkState::Generating>()) {
        m_watchBar->setStage(rendering->stage);
        m_watchBar->setProgress(rendering->progress);
        m_watchBar->setStartedAt(m_model.video().videoGenerationStartedAt());
        // Shown after its values are set, so the bar does not appear with those of an earlier
        // render.
        m_watchBar->show();
        m_watchBarLine->show();
    } else {
        m_watchBar->hide();
        m_watchBarLine->hide();
    }
    m_detail->showSection(selection);
    m_alert->refresh();
}

// Gives one workspace even if several render: Studio comes before Qwen, and Qwen before Fast DiT.
// Empty when none of them renders.
std::optional<WorkspaceSection> RootView::renderingImageWorkspace() const
{
    if (m_model.studio().workState().isBusy())
        return WorkspaceSection::studio;
    for (const WorkspaceSection section : {WorkspaceSection::qwen, WorkspaceSection::fast}) {
        if (m_model.sessionModel().isRendering(section))
            return section;
    }
    return std::nullopt;
}

void RootView::scenePhaseChanged(ScenePhase phase)
{
    // Asked before the cancelling below, after which the models may no longer report the render as
    // busy.
    const std::optional<WorkspaceSection> stopped =
        phase == ScenePhase::background ? renderingImageWorkspace() : std::nullopt;
    if (phase == ScenePhase::background && m_model.studio().workState().isBusy())
        m_model.studio().cancel();
    // Then Qwen and Fast DiT, which stop their own renders in background; a video render
    // goes on.
    m_model.sessionModel().handleScenePhase(phase);
    // Empty in phases other than background, so coming back to the window leaves the note
    // standing.
    if (stopped)
        m_stoppedBar->showStopped(*stopped);
}

void RootView::openVideo()
{
    // Already on the video section, the model is left alone and no needless change is set off.
    if (m_model.sessionModel().selection() != WorkspaceSection::video)
        m_model.sessionModel().setSelection(WorkspaceSection::video);
}

void RootView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, as when a minimised window is restored,
    // and are not a first show.
    if (event->spontaneous() || m_historyLoadStarted)
        return;
    m_appearance.applyToApplication();
    // The histories load once, when the window first shows; the model reports a failure
    // through its alert.
    m_historyLoadStarted = true;
    // The flag is set before this call, so a show event arriving during the load cannot start a
    // second one.
    m_model.loadHistory();
}

void RootView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
}

} // namespace vm
