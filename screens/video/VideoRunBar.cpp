/*
 * Turns the video model's work state and readiness into a bar that offers one main action at a
 * time. A model notification runs refresh(), which feeds VideoStatus first and then decides which
 * of Cancel, Generate Video and the hint shows. The click handlers change no widget here: they
 * call the models, and the bar's look follows when refresh() runs again. Colours take their own
 * path through applyColours(), which finds the secondary button's symbol in a property that
 * refresh() left on it.
 */
#include "screens/video/VideoRunBar.h"

#include "design/FocusHandOff.h"
#include "design/Icons.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "screens/video/SymbolLabel.h"
#include "screens/video/VideoLibraryBridge.h"
#include "screens/video/VideoStatus.h"
#include "screens/video/VideoViewLogic.h"
#include "workspace/SessionModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace vm {

namespace {

// The button is made without a parent and gets one when the bar's layout takes it in. Its size
// policy lets it fill the column's width while its height stays at the size hint or 32, whichever
// is larger.
QPushButton *largeButton(const QString &title)
{
    auto *button = new QPushButton(title);
    button->setMinimumHeight(32);
    button->setFont(Typography::system(13, QFont::Medium));
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    return button;
}

} // namespace

VideoRunBar::VideoRunBar(const VideoScreenModels &models, QWidget *parent)
    : QWidget(parent), m_models(models), m_status(new VideoStatus), m_cancel(largeButton(tr("Cancel"))),
      m_secondary(new QPushButton), m_generate(largeButton(tr("Generate Video"))),
      m_hint(new SymbolLabel(Typography::subheadline(), ColorRole::inkSecondary))
{
    setObjectName(QStringLiteral("video.runBar"));
    m_status->setObjectName(QStringLiteral("video.runBar.status"));
    m_cancel->setObjectName(QStringLiteral("video.runBar.cancel"));
    m_secondary->setObjectName(QStringLiteral("video.runBar.secondary"));
    m_generate->setObjectName(QStringLiteral("video.runBar.generate"));
    m_hint->setObjectName(QStringLiteral("video.runBar.hint"));
    m_hint->setLineLimit(2);

    // Building the layout on this makes the bar the parent, and so the owner, of each widget added
    // below. The top margin of 13 is the 1-pixel line plus the same 12 as at the bottom.
    auto *column = new QVBoxLayout(this);
    // The divider line along the top is painted; the content sits below it.
    column->setContentsMargins(16, 13, 16, 12);
    column->setSpacing(10);
    column->addWidget(m_status);
    column->addWidget(m_cancel);
    // The left alignment keeps this button at its natural width instead of stretching it across
    // the column like the two large ones.
    column->addWidget(m_secondary, 0, Qt::AlignLeft);
    column->addWidget(m_generate);
    column->addWidget(m_hint);

    connect(m_cancel, &QPushButton::clicked, this, [this] { m_models.video.cancelVideo(); });
    connect(m_generate, &QPushButton::clicked, this, [this] { m_models.video.generateVideo(); });
    connect(m_secondary, &QPushButton::clicked, this, [this] { runSecondary(); });
    videolibrary::observe(m_models, this, [this] { refresh(); });
    // Runs before the first refresh(), when the secondary button has no symbol yet, so its icon is
    // skipped here and made by refresh().
    applyColours();
    refresh();
}

void VideoRunBar::refresh()
{
    const VideoWorkState &state = m_models.video.videoState();
    const VideoReadiness readiness = m_models.video.videoReadiness();
    m_status->setInputs(state, readiness, m_models.video.videoGenerationStartedAt());

    // A running render outranks readiness. From these two flags exactly one of Cancel, Generate
    // Video and the hint ends up visible.
    const bool generating = state.isBusy();
    const bool ready = readiness.kind == VideoReadiness::Kind::ready;
    // The replacing button is shown and takes the focus before the replaced one is hidden: the
    // keyboard follows the render from Generate Video to Cancel and back, where Qt would pass it
    // on to the next control (the rail).
    if (generating) {
        m_cancel->setVisible(true);
        handFocus(*m_generate, *m_cancel);
    } else if (ready) {
        m_generate->setVisible(true);
        handFocus(*m_cancel, *m_generate);
    }
    m_cancel->setVisible(generating);
    // The readiness kind ready yields no button, so the secondary button can stand above the hint
    // but not beside Generate Video.
    const auto secondary =
        generating ? std::nullopt
                   : videoview::secondaryButton(readiness, m_models.video.selectedVideoModel().runtime);
    m_secondary->setVisible(secondary.has_value());
    if (secondary) {
        m_secondary->setText(secondary->title);
        // Kept on the button so that applyColours() can redraw the icon in new colours without
        // asking the models again.
        m_secondary->setProperty("symbol", secondary->symbol);
        m_secondary->setIcon(Icons::icon(secondary->symbol, 14, Palette::color(ColorRole::ink)));
    }
    m_generate->setVisible(!generating && ready);
    m_hint->setVisible(!generating && !ready);
    if (!generating && !ready) {
        const videoview::RunBarHint hint = videoview::runBarHint(readiness);
        m_hint->set(hint.symbol, ColorRole::inkSecondary, hint.text);
    }
}

void VideoRunBar::runSecondary()
{
    // The action is worked out again at the click instead of being remembered from the last
    // refresh(), so it matches the readiness of this moment.
    const auto secondary = videoview::secondaryButton(m_models.video.videoReadiness(),
                                                      m_models.video.selectedVideoModel().runtime);
    // secondaryButton() looks at readiness alone, so the check for a running render has to be made
    // here as well.
    if (!secondary || m_models.video.videoState().isBusy())
        return;
    switch (secondary->action) {
    case videoview::SecondaryAction::openModels:
        m_models.session.openVideoModels();
        break;
    case videoview::SecondaryAction::installEngine:
        // The install's progress and any failure show on the Models screen's video library
        // card: take the user there, as a model download from the menu does.
        videolibrary::installEngine(m_models, m_models.video.selectedVideoModel());
        m_models.session.openVideoModels();
        break;
    case videoview::SecondaryAction::openStudio:
        m_models.session.setSelection(WorkspaceSection::studio);
        break;
    case videoview::SecondaryAction::chooseImage:
        m_models.video.chooseVideoReferenceImage();
        break;
    case videoview::SecondaryAction::chooseVideo:
        m_models.video.chooseSourceVideo();
        break;
    }
}

void VideoRunBar::applyColours()
{
    // The prominent button: ink filled, paper text, like the other studios' run buttons.
    QPalette prominent = m_generate->palette();
    // Setting the palette on the child button does not send a PaletteChange to the bar itself, so
    // changeEvent() does not call back into this method.
    prominent.setColor(QPalette::Button, Palette::color(ColorRole::ink));
    prominent.setColor(QPalette::ButtonText, Palette::color(ColorRole::paper));
    m_generate->setPalette(prominent);
    m_cancel->setIcon(Icons::icon(QStringLiteral("xmark"), 14, Palette::color(ColorRole::ink)));
    m_cancel->setProperty("symbol", QStringLiteral("xmark"));
    // The property is invalid until refresh() has offered a secondary button for the first time.
    if (const QVariant symbol = m_secondary->property("symbol"); symbol.isValid())
        m_secondary->setIcon(Icons::icon(symbol.toString(), 14, Palette::color(ColorRole::ink)));
}

void VideoRunBar::changeEvent(QEvent *event)
{
    // Icons are made for one fixed colour and must be rebuilt when the palette changes, whereas
    // paintEvent() looks its colours up at each paint.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyColours();
}

void VideoRunBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The background goes first, as it covers the whole bar and would otherwise paint over the
    // line in the top pixel row.
    painter.fillRect(rect(), Palette::color(ColorRole::chrome));
    painter.fillRect(QRect(0, 0, width(), 1), Palette::color(ColorRole::line));
}

} // namespace vm
