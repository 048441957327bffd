/*
 * Shows the current image, its caption, the busy overlay, the denoise strip and the status bar,
 * all read afresh from the models whenever the Studio model changes. Viewport::refresh passes the
 * values through the StudioLogic functions and keeps no copy of them. DecodedImage is a separate
 * helper that remembers the last decoded picture.
 */
#include "screens/studio/StudioViewport.h"

#include "design/Format.h"
#include "design/widgets/BusyOverlay.h"
#include "design/widgets/CanvasArea.h"
#include "design/widgets/DenoiseStrip.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/StatusBar.h"
#include "screens/studio/StudioLogic.h"
#include "screens/studio/StudioScreenFrame.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"

#include <QVBoxLayout>

namespace vm::studio {

// Decodes only when the bytes differ from those of the previous call. Data that cannot be decoded
// gives a null image, which is remembered too, so it is not tried again. The returned reference
// changes its content with the next differing update.
const QImage &DecodedImage::update(const std::optional<QByteArray> &data)
{
    if (data == m_data)
        return m_image;
    m_data = data;
    m_image = data ? QImage::fromData(*data) : QImage();
    return m_image;
}

Viewport::Viewport(StudioModel &studio, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_root(studio), m_session(session), m_canvas(new CanvasArea),
      m_overlay(new BusyOverlay), m_strip(new DenoiseStrip), m_status(new StatusBar)
{
    m_canvas->setObjectName(QStringLiteral("studio.canvas"));
    m_overlay->setObjectName(QStringLiteral("studio.overlay"));
    m_strip->setObjectName(QStringLiteral("studio.denoise"));
    m_status->setObjectName(QStringLiteral("studio.statusBar"));
    m_canvas->setAccessibleName(tr("Generated image"));
    // The overlay is not passed to layOutViewport; it reaches the screen through the canvas.
    m_canvas->setOverlay(m_overlay);

    studio::layOutViewport(this, m_canvas, m_strip, m_status);

    connect(&m_root, &StudioModel::changed, this, [this] { refresh(); });
    refresh();
}

void Viewport::refresh()
{
    const WorkState &state = m_root.workState();
    const QImage image = m_root.currentImage();
    m_canvas->setImage(image);
    m_canvas->setPlaceholderText(sizeText(m_root.width(), m_root.height()));
    // With a 1024 by 1024 image shown and the settings at 512 by 768, the caption names 1024 ×
    // 1024 and the placeholder 512 × 768.
    const QSize captioned = captionSize(image, m_root.width(), m_root.height());
    m_canvas->setCaption(canvasCaption(captioned.width(), captioned.height()));
    m_overlay->setVisible(state.isBusy());
    // Outside the busy states overlay() returns empty content, so the hidden overlay is left as it
    // was.
    if (state.isBusy())
        m_overlay->setContent(studio::overlay(state));

    const std::vector<double> &durations = m_root.stepDurations();
    m_strip->setContent(Denoise::content(denoiseSteps(state, m_root.steps(), durations.size()), durations));
    m_status->setFields({Format::abbreviatingWithTilde(m_session.historyDirectory()),
                         outputField(m_root.currentImageData()), m_session.hardwareProfile().chipName});
}

} // namespace vm::studio
