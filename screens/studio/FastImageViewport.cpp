/*
 * Shows the model's current image, or a placeholder naming the canvas size, with a busy overlay on
 * the canvas and the status line below. Signals from the model and its libraries all lead to one
 * refresh, which rewrites canvas, overlay and status from the model's present values, so the order
 * in which the signals arrive does not matter.
 */
#include "screens/studio/FastImageViewport.h"

#include "design/widgets/BusyOverlay.h"
#include "design/widgets/CanvasArea.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/StatusBar.h"
#include "screens/studio/FastImageStudioLogic.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/SessionModel.h"

#include <QImage>
#include <QVBoxLayout>

namespace vm {

FastImageViewport::FastImageViewport(FastImageStudioModel &fast, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_session(session), m_model(fast)
{
    setObjectName(QStringLiteral("fast.viewport"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_canvas = new CanvasArea(this);
    m_canvas->setObjectName(QStringLiteral("fast.viewport.canvas"));
    m_overlay = new BusyOverlay;
    m_overlay->setObjectName(QStringLiteral("fast.viewport.overlay"));
    m_overlay->setShowsPercent(false);
    m_canvas->setOverlay(m_overlay);
    stack->addWidget(m_canvas, 1);
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::line, this));
    m_status = new StatusBar(this, StatusBar::Rules::none);
    m_status->setObjectName(QStringLiteral("fast.status"));
    stack->addWidget(m_status);

    const auto update = [this] { refresh(); };
    connect(&m_model, &WorkerStudioModel::currentImageDataChanged, this, update);
    connect(&m_model, &WorkerStudioModel::stateChanged, this, update);
    connect(&m_model, &FastImageStudioModel::canvasPresetChanged, this, update);
    connect(&m_model, &FastImageStudioModel::currentResultChanged, this, update);
    connect(&m_model.library(), &FastImageLibrary::statesChanged, this, update);
    connect(&m_model.engineLibrary(), &QwenImageLibrary::engineStatusChanged, this, update);
    // The first call fills the canvas, overlay and status bar, so it has to follow their creation.
    refresh();
}

bool FastImageViewport::showsImage() const
{
    return m_canvas->showsImage();
}

void FastImageViewport::refresh()
{
    QImage image;
    // Missing data and data that cannot be decoded both leave a null image, and the canvas is
    // given that.
    if (const auto &data = m_model.currentImageData())
        image.loadFromData(*data);
    m_canvas->setImage(image);
    m_canvas->setPlaceholderText(fastCanvasText(m_model.canvasPreset()));
    const QwenGenerationState &state = m_model.state();
    m_overlay->setVisible(state.isBusy());
    // Set whether or not the overlay is visible; the READY or FAULT text of a state that is not
    // busy is simply hidden with it.
    m_overlay->setContent({fastStateText(state, m_model.isInstalled()), fastOverlayValue(state)});
    m_status->setFields({fastStatusLine(m_model.currentResult(), m_session.hardwareProfile().chipName)});
}

} // namespace vm
