/*
 * Builds a strip of three captioned readouts and two buttons over the video workspace model. The
 * constructor creates the views, lays them out and fills them once through refresh(). Nothing here
 * subscribes to the model, so later changes appear only when the owner calls refresh() again.
 * Clicks go the other way, straight to the model, which is held by reference and must outlive the
 * bar.
 */
#include "screens/video/VideoMetadataBar.h"

#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/TextView.h"
#include "screens/video/VideoViewLogic.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace vm {

namespace {

// A field: its name over its value, one element for accessibility.
QWidget *field(const QString &name, TextView *value)
{
    // The box starts without a parent. Adding the value view to its layout makes the view a child
    // of the box, and the bar's row later takes in the box, so the member pointers live as long as
    // the bar.
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    QFont label = Typography::monospaced(9, QFont::DemiBold);
    label.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    column->addWidget(new TextView(name, label, ColorRole::inkFaint));
    value->setElideMode(Qt::ElideMiddle);
    column->addWidget(value);
    return box;
}

class Separator : public QWidget {
public:
    // The width is 29 pixels: 14 clear, the 1 pixel line that paintEvent() draws at x = 14, and 14
    // clear again. Changing one number without the other puts the line off centre.
    Separator() { setFixedSize(1 + 28, 20); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(QRect(14, 0, 1, height()), Palette::color(ColorRole::border));
    }
};

} // namespace

VideoMetadataBar::VideoMetadataBar(VideoWorkspaceModel &model, QWidget *parent)
    : QWidget(parent), m_video(model),
      m_size(
          new TextView(QString(), Typography::monospaced(Typography::captionSize), ColorRole::inkSecondary)),
      m_length(
          new TextView(QString(), Typography::monospaced(Typography::captionSize), ColorRole::inkSecondary)),
      m_model(
          new TextView(QString(), Typography::monospaced(Typography::captionSize), ColorRole::inkSecondary)),
      m_desktop(new QPushButton(tr("Save to Desktop"))), m_export(new QPushButton(tr("Export MP4\u2026")))
{
    setObjectName(QStringLiteral("video.metadata"));
    m_size->setObjectName(QStringLiteral("video.metadata.size"));
    m_length->setObjectName(QStringLiteral("video.metadata.length"));
    m_model->setObjectName(QStringLiteral("video.metadata.model"));
    m_desktop->setObjectName(QStringLiteral("video.metadata.desktop"));
    m_export->setObjectName(QStringLiteral("video.metadata.export"));
    m_export->setFont(Typography::system(11));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 9, 16, 9);
    row->setSpacing(0);
    row->addWidget(field(QCoreApplication::translate("vm::VideoMetadataBar", "SIZE"), m_size));
    row->addWidget(new Separator);
    row->addWidget(field(QCoreApplication::translate("vm::VideoMetadataBar", "LENGTH"), m_length));
    row->addWidget(new Separator);
    QWidget *modelField = field(QCoreApplication::translate("vm::VideoMetadataBar", "MODEL"), m_model);
    // The model's name gives way first: it is cut in the middle, the bar never grows.
    modelField->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The Ignored policy drops the size hint, which leaves this minimum as the only floor for the
    // field's width.
    modelField->setMinimumWidth(60);
    // This is the one item with a stretch, so it takes all the spare width and pushes the buttons
    // to the right end.
    row->addWidget(modelField, 1);
    row->addSpacing(12);
    row->addWidget(m_desktop);
    row->addSpacing(8);
    row->addWidget(m_export);

    connect(m_desktop, &QPushButton::clicked, this, [this] { m_video.saveVideoToDesktop(); });
    connect(m_export, &QPushButton::clicked, this, [this] { m_video.exportVideo(); });
    refresh();
}

void VideoMetadataBar::refresh()
{
    m_size->setText(videoview::compactSizeText(m_video.videoWidth(), m_video.videoHeight()));
    m_length->setText(videoview::lengthText(m_video.videoFrames(), m_video.videoFPS()));
    m_model->setText(m_video.selectedVideoModel().name);
}

void VideoMetadataBar::paintEvent(QPaintEvent *)
{
    // The background goes first, because it covers the whole rectangle and would hide the one
    // pixel line along the top edge. Colours are looked up at each paint, so a repaint picks up
    // the palette's current ones.
    QPainter painter(this);
    painter.fillRect(rect(), Palette::color(ColorRole::chrome));
    painter.fillRect(QRect(0, 0, width(), 1), Palette::color(ColorRole::border));
}

} // namespace vm
