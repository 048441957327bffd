#include "screens/studio/FastImageViewport.h"

#include "design/widgets/CanvasBackdrop.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/TextViews.h"
#include "screens/studio/FastImageStudioLogic.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/StudioModel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace vm {

// The backdrop with the image fitted 46 px inside it, or the dashed placeholder square.
class ImageArea : public CanvasBackdrop {
public:
    using CanvasBackdrop::CanvasBackdrop;

    void setImage(const QImage &image)
    {
        m_image = image;
        update();
    }
    bool hasImage() const { return !m_image.isNull(); }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        CanvasBackdrop::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_image.isNull()) {
            const QRectF square(width() / 2.0 - 150, height() / 2.0 - 150, 300, 300);
            QPen pen(Palette::color(ColorRole::line), 1);
            pen.setDashPattern({5, 4});
            painter.setPen(pen);
            painter.drawRect(square.adjusted(0.5, 0.5, -0.5, -0.5));
            return;
        }
        const QRectF bounds = QRectF(rect()).adjusted(46, 46, -46, -46);
        if (bounds.width() <= 0 || bounds.height() <= 0)
            return;
        QSizeF size = m_image.size();
        size.scale(bounds.size(), Qt::KeepAspectRatio);
        const QRectF target(bounds.center().x() - size.width() / 2, bounds.center().y() - size.height() / 2,
                            size.width(), size.height());
        // A soft shadow below the image: a few widening translucent outlines.
        for (int i = 1; i <= 13; ++i) {
            QColor shadow(0, 0, 0);
            shadow.setAlphaF(0.6 * 0.08 * (1.0 - i / 14.0));
            QPainterPath path;
            path.addRoundedRect(target.translated(0, 12).adjusted(-i, -i, i, i), i, i);
            painter.fillPath(path, shadow);
        }
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, m_image);
        painter.setPen(Palette::color(ColorRole::raised));
        painter.drawRect(target.adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    QImage m_image;
};

namespace {

class Panel : public QWidget {
public:
    Panel(ColorRole fill, bool bordered, QWidget *parent = nullptr)
        : QWidget(parent), m_fill(fill), m_border(bordered)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Palette::color(m_fill));
        if (m_border) {
            painter.setPen(Palette::color(ColorRole::line));
            painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }

private:
    ColorRole m_fill;
    bool m_border;
};

} // namespace

FastImageViewport::FastImageViewport(StudioModel &root, QWidget *parent)
    : QWidget(parent), m_root(root), m_model(*root.fastModel())
{
    setObjectName(QStringLiteral("fast.viewport"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    m_area = new ImageArea(this);
    m_area->setObjectName(QStringLiteral("fast.viewport.image"));
    m_area->setAccessibleName(QStringLiteral("Generated image"));
    auto *layers = new QGridLayout(m_area);
    layers->setContentsMargins(0, 0, 0, 0);
    m_placeholderText = new Readout(QString(), 10.5, ColorRole::inkFaint, m_area);
    m_placeholderText->setObjectName(QStringLiteral("fast.viewport.placeholder"));
    layers->addWidget(m_placeholderText, 0, 0, Qt::AlignCenter);
    m_overlay = new Panel(ColorRole::chrome, true, m_area);
    m_overlay->setObjectName(QStringLiteral("fast.viewport.overlay"));
    auto *overlay = new QVBoxLayout(m_overlay);
    overlay->setContentsMargins(20, 20, 20, 20);
    overlay->setSpacing(12);
    m_bar = new InstrumentProgress(std::nullopt, ColorRole::ink, m_overlay);
    m_bar->setFixedWidth(240);
    overlay->addWidget(m_bar, 0, Qt::AlignHCenter);
    m_overlayText = new Readout(QString(), 10.5, ColorRole::inkSecondary, m_overlay);
    m_overlayText->setObjectName(QStringLiteral("fast.viewport.overlay.text"));
    overlay->addWidget(m_overlayText, 0, Qt::AlignHCenter);
    layers->addWidget(m_overlay, 0, 0, Qt::AlignCenter);
    stack->addWidget(m_area, 1);
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::line, this));

    auto *statusBar = new Panel(ColorRole::chrome, false, this);
    statusBar->setFixedHeight(24);
    auto *status = new QHBoxLayout(statusBar);
    status->setContentsMargins(14, 0, 14, 0);
    status->setSpacing(0);
    m_status = new Readout(QString(), 9.5, ColorRole::inkFaint, statusBar);
    m_status->setObjectName(QStringLiteral("fast.status"));
    m_status->setElideMode(Qt::ElideRight);
    status->addWidget(m_status, 1);
    status->addSpacing(8 + 14);
    status->addWidget(new Readout(QStringLiteral("OFFLINE"), 9.5, ColorRole::green, statusBar));
    stack->addWidget(statusBar);

    const auto update = [this] { refresh(); };
    connect(&m_model, &WorkerStudioModel::currentImageDataChanged, this, update);
    connect(&m_model, &WorkerStudioModel::stateChanged, this, update);
    connect(&m_model, &FastImageStudioModel::canvasPresetChanged, this, update);
    connect(&m_model, &FastImageStudioModel::currentResultChanged, this, update);
    connect(&m_model.library(), &FastImageLibrary::statesChanged, this, update);
    connect(&m_model.engineLibrary(), &QwenImageLibrary::engineStatusChanged, this, update);
    refresh();
}

bool FastImageViewport::showsImage() const
{
    return m_area->hasImage();
}

void FastImageViewport::refresh()
{
    QImage image;
    if (const auto &data = m_model.currentImageData())
        image.loadFromData(*data);
    m_area->setImage(image);
    m_placeholderText->setVisible(image.isNull());
    m_placeholderText->setText(fastCanvasText(m_model.canvasPreset()));
    const QwenGenerationState &state = m_model.state();
    m_overlay->setVisible(state.isBusy());
    m_bar->setValue(fastOverlayValue(state));
    m_overlayText->setText(fastStateText(state, m_model.isInstalled()));
    m_status->setText(fastStatusLine(m_model.currentResult(), m_root.hardwareProfile().chipName));
}

} // namespace vm
