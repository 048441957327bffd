#include "screens/video/VideoModelStatus.h"

#include "design/Typography.h"
#include "design/widgets/TextView.h"
#include "screens/video/VideoLibraryBridge.h"
#include "screens/video/VideoViewLogic.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QHBoxLayout>

namespace vm {

namespace {

TextView *statusText(ColorRole role)
{
    auto *view = new TextView(QString(), Typography::system(12), role);
    view->setElideMode(Qt::ElideRight);
    return view;
}

} // namespace

VideoModelStatus::VideoModelStatus(StudioModel &model, QWidget *parent)
    : QWidget(parent), m_model(model), m_fit(statusText(ColorRole::inkSecondary)),
      m_availability(statusText(ColorRole::inkSecondary)), m_verification(statusText(ColorRole::inkSecondary))
{
    setObjectName(QStringLiteral("video.modelStatus"));
    m_fit->setObjectName(QStringLiteral("video.modelStatus.fit"));
    m_availability->setObjectName(QStringLiteral("video.modelStatus.availability"));
    m_verification->setObjectName(QStringLiteral("video.modelStatus.verification"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addWidget(m_fit);
    row->addWidget(statusText(ColorRole::inkFaint));
    row->addWidget(m_availability);
    row->addWidget(statusText(ColorRole::inkFaint));
    row->addWidget(m_verification);
    row->addStretch(1);
    for (int i : {1, 3})
        static_cast<TextView *>(row->itemAt(i)->widget())->setText(QStringLiteral("\u00B7"));
    videolibrary::observe(m_model, this, [this] { refresh(); });
    refresh();
}

void VideoModelStatus::refresh()
{
    const VideoModel &selected = m_model.video().selectedVideoModel();
    const videoview::FitText fit = videoview::fitText(m_model.video().videoMemoryFit());
    m_fit->setText(fit.text);
    m_fit->setRole(fit.color);
    m_availability->setText(videoview::availabilityText(videolibrary::availability(m_model, selected)));
    m_verification->setText(videoview::verificationText(videolibrary::verificationState(m_model, selected)));
    setAccessibleName(m_fit->text() + QStringLiteral(" \u00B7 ") + m_availability->text() +
                      QStringLiteral(" \u00B7 ") + m_verification->text());
}

} // namespace vm
