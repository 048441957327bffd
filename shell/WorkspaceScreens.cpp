/*
 * Maps a section to a newly made widget and hands it the session's models. Where a model the
 * screen needs is null, a plain titled panel takes its place, so the caller gets a widget for
 * every section value. The models are passed by reference or pointer and must outlive the screen.
 */
#include "shell/WorkspaceScreens.h"

#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/TextViews.h"
#include "prompt/lab/PromptLabView.h"
#include "screens/brand-kit/BrandKitView.h"
#include "screens/gallery/GalleryView.h"
#include "screens/image-edit/ImageEditView.h"
#include "screens/models/ModelsView.h"
#include "screens/studio/FastImageStudioView.h"
#include "screens/studio/QwenView.h"
#include "screens/studio/StudioView.h"
#include "screens/video/VideoStudioView.h"
#include "shell/Session.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"

#include <QPainter>
#include <QVBoxLayout>

namespace vm {

namespace {

class PlaceholderPanel : public QWidget {
public:
    PlaceholderPanel(WorkspaceSection section, QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("workspace.placeholder"));
        // A screen's window title is what WorkspaceDetail copies to the window, so the panel sets
        // it as well as the heading.
        setWindowTitle(title(section));
        auto *heading =
            new TextView(title(section), Typography::system(Typography::title3Size, QFont::DemiBold),
                         ColorRole::inkSecondary, this);
        heading->setObjectName(QStringLiteral("workspace.placeholder.title"));
        heading->setAlignment(Qt::AlignCenter);
        auto *column = new QVBoxLayout(this);
        // Equal stretches above and below hold the heading at mid-height.
        column->addStretch(1);
        column->addWidget(heading, 0, Qt::AlignHCenter);
        column->addStretch(1);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
    }
};

} // namespace

QWidget *makeWorkspacePlaceholder(WorkspaceSection section, QWidget *parent)
{
    return new PlaceholderPanel(section, parent);
}

QWidget *makeWorkspaceScreen(WorkspaceSection section, Session &session, QWidget *parent)
{
    SessionModel &model = session.sessionModel();
    switch (section) {
    case WorkspaceSection::studio:
        return new StudioView(session.studio(), model, parent);
    case WorkspaceSection::qwen:
        // A session built with a stand-in for the Qwen workspace has no screen for it.
        if (QwenStudioModel *qwen = session.qwenModel())
            return new QwenStudioView(*qwen, model, parent);
        return makeWorkspacePlaceholder(section, parent);
    // As with Qwen, a null model leads to the panel, so the view's reference is bound only to a
    // model that exists.
    case WorkspaceSection::fast:
        if (FastImageStudioModel *fast = session.fastModel())
            return new FastImageStudioView(*fast, model, parent);
        return makeWorkspacePlaceholder(section, parent);
    case WorkspaceSection::imageEdit:
        return new ImageEditView(model, parent);
    case WorkspaceSection::video:
        return new VideoStudioView({model, session.video(), session.videoModelLibrary()}, parent);
    case WorkspaceSection::promptLab:
        return new PromptLabView({model, session.studio(), session.qwenModel(), session.fastModel()}, parent);
    case WorkspaceSection::brandKit:
        // The callback holds a reference to the studio itself, not to this function's locals, so
        // it can run after the function returns for as long as the studio lives. A prompt the view
        // passes to it becomes the studio's prompt.
        return new BrandKitView(
            model, [&studio = session.studio()](const QString &prompt) { studio.setPrompt(prompt); }, parent);
    case WorkspaceSection::gallery:
        return new GalleryView(model, parent);
    // All three pointers are tested before any is dereferenced; one null is enough for the panel.
    case WorkspaceSection::models:
        // The Models screen drives the real libraries; stand-in workspaces have none to show.
        if (session.qwenModel() && session.fastModel() && session.videoModelLibrary())
            return new ModelsView({model, session.presetLibrary(), *session.qwenModel(), *session.fastModel(),
                                   session.video(), *session.videoModelLibrary()},
                                  parent);
        return makeWorkspacePlaceholder(section, parent);
    }
    // Reached only by a value that no case names, since each case returns.
    return makeWorkspacePlaceholder(section, parent);
}

} // namespace vm
