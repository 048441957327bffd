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
        setWindowTitle(title(section));
        auto *heading =
            new TextView(title(section), Typography::system(Typography::title3Size, QFont::DemiBold),
                         ColorRole::inkSecondary, this);
        heading->setObjectName(QStringLiteral("workspace.placeholder.title"));
        heading->setAlignment(Qt::AlignCenter);
        auto *column = new QVBoxLayout(this);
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

QWidget *makeWorkspaceScreen(WorkspaceSection section, StudioModel &root, QWidget *parent)
{
    switch (section) {
    case WorkspaceSection::studio:
        return new StudioView(root, parent);
    case WorkspaceSection::qwen:
        // A root model built with a stand-in for the Qwen workspace has no screen for it.
        if (root.qwenModel())
            return new QwenStudioView(root, parent);
        return makeWorkspacePlaceholder(section, parent);
    case WorkspaceSection::fast:
        if (root.fastModel())
            return new FastImageStudioView(root, parent);
        return makeWorkspacePlaceholder(section, parent);
    case WorkspaceSection::imageEdit:
        return new ImageEditView(root, parent);
    case WorkspaceSection::video:
        return new VideoStudioView(root, parent);
    case WorkspaceSection::promptLab:
        return new PromptLabView(root, parent);
    case WorkspaceSection::brandKit:
        return new BrandKitView(root, parent);
    case WorkspaceSection::gallery:
        return new GalleryView(root, parent);
    case WorkspaceSection::models:
        // The Models screen drives the real libraries; stand-in workspaces have none to show.
        if (root.qwenModel() && root.fastModel() && root.videoModelLibrary())
            return new ModelsView(root, parent);
        return makeWorkspacePlaceholder(section, parent);
    }
    return makeWorkspacePlaceholder(section, parent);
}

} // namespace vm
