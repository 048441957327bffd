/*
 * Shows a running render's stage, progress and elapsed time in a row of child widgets that let the
 * mouse through, so the button underneath gets the clicks. The setters write straight into the
 * children. The elapsed time also refreshes itself, through a single-shot timer that tick()
 * re-arms while the bar is visible and has a start time; showing the bar resumes that chain and
 * hiding it stops it.
 */
#include "shell/RenderWatchBar.h"

#include "design/FocusRing.h"
#include "design/Format.h"
#include "design/Palette.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/TextViews.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace vm {

// An empty `clock` falls back to the system clock; a caller's own makes the elapsed time
// predictable.
RenderWatchBar::RenderWatchBar(QWidget *parent, Clock clock)
    : QAbstractButton(parent),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); }))
{
    setObjectName(QStringLiteral("watchBar"));
    setAccessibleName(tr("Open video"));
    setFocusPolicy(Qt::StrongFocus);
    setFixedHeight(barHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_title = new Stencil(QCoreApplication::translate("vm::RenderWatchBar", "VIDEO RENDER"), 9,
                          ColorRole::amber, this);
    m_title->setObjectName(QStringLiteral("watchBar.title"));
    m_stage = new Readout(QString(), 11, ColorRole::ink, this);
    m_stage->setObjectName(QStringLiteral("watchBar.stage"));
    m_stage->setLineLimit(1);
    m_stage->setElideMode(Qt::ElideRight);
    m_stage->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_progress = new InstrumentProgress(std::nullopt, ColorRole::ink, this);
    m_progress->setObjectName(QStringLiteral("watchBar.progress"));
    m_progress->setMaximumWidth(progressMaximumWidth);
    m_progress->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_percent = new Readout(Format::percent(0), 11, ColorRole::inkSecondary, this);
    m_percent->setObjectName(QStringLiteral("watchBar.percent"));
    m_elapsed = new Readout(QString(), 11, ColorRole::inkMuted, this);
    m_elapsed->setObjectName(QStringLiteral("watchBar.elapsed"));
    // Stays hidden until setStartedAt gives a time.
    m_elapsed->hide();
    m_open = new Stencil(QCoreApplication::translate("vm::RenderWatchBar", "OPEN VIDEO"), 9,
                         ColorRole::inkSecondary, this);
    m_open->setObjectName(QStringLiteral("watchBar.open"));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(14);
    for (QWidget *part : {static_cast<QWidget *>(m_title), static_cast<QWidget *>(m_stage),
                          static_cast<QWidget *>(m_progress), static_cast<QWidget *>(m_percent),
                          static_cast<QWidget *>(m_elapsed)}) {
        // Clicks anywhere on the bar are the bar's.
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(part, 0, Qt::AlignVCenter);
    }
    row->setStretchFactor(m_progress, 1);
    // A flexible space of at least 8 pushes "OPEN VIDEO" to the right end.
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    m_open->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(m_open, 0, Qt::AlignVCenter);

    m_ticker = new QTimer(this);
    // Each tick works out its own delay, so lateness does not add up over a long render.
    m_ticker->setSingleShot(true);
    // A coarse timer may fire up to 5% early, which would show the old second again.
    m_ticker->setTimerType(Qt::PreciseTimer);
    connect(m_ticker, &QTimer::timeout, this, &RenderWatchBar::tick);
    connect(this, &QAbstractButton::clicked, this, &RenderWatchBar::showVideo);
}

void RenderWatchBar::setStage(const QString &stage)
{
    m_stage->setText(stage.toUpper());
}

void RenderWatchBar::setProgress(double progress)
{
    // Zero, a negative number or NaN leaves the bar without a value; the percentage is formatted
    // from the number as given.
    m_progress->setValue(progress > 0 ? std::optional<double>(progress) : std::nullopt);
    m_percent->setText(Format::percent(progress));
}

void RenderWatchBar::setStartedAt(std::optional<Timestamp> startedAt)
{
    // RootView passes the same start on each refresh while rendering; returning here leaves the
    // running timer alone.
    if (startedAt == m_startedAt)
        return;
    m_startedAt = startedAt;
    m_elapsed->setVisible(startedAt.has_value());
    tick();
}

QString RenderWatchBar::stageText() const
{
    return m_stage->text();
}

QString RenderWatchBar::percentText() const
{
    return m_percent->text();
}

// Depends on the start time and not on visibility, so it can hold a text while the bar is hidden.
std::optional<QString> RenderWatchBar::elapsedText() const
{
    if (!m_startedAt)
        return std::nullopt;
    return m_elapsed->text();
}

// Negative if the clock reads earlier than the start, as after a system clock change.
double RenderWatchBar::elapsedSeconds() const
{
    if (!m_startedAt)
        return 0;
    return std::chrono::duration<double>(m_clock() - *m_startedAt).count();
}

void RenderWatchBar::tick()
{
    // Callers other than the timer come here too; stopping first means the early returns below
    // leave no shot pending.
    m_ticker->stop();
    if (!m_startedAt)
        return;
    const double seconds = elapsedSeconds();
    m_elapsed->setText(Format::formatElapsed(seconds));
    // Hidden, the text is still brought up to date but no timer runs; showEvent calls tick()
    // again.
    if (!isVisible())
        return;
    // The next refresh falls on the next whole second of the render, so the shown seconds
    // step when the render's do.
    m_ticker->start(millisecondsToNextSecond(seconds));
}

// At 12.3 s the next whole second is 13, so the wait is 700 ms. At exactly 12 s the difference is
// 0, which becomes 1, and the wait is 1000 ms.
int RenderWatchBar::millisecondsToNextSecond(double elapsedSeconds)
{
    // NaN and infinity have no next second and no valid int value, so they get a plain one-second
    // wait.
    if (!std::isfinite(elapsedSeconds))
        return 1000;
    double untilNext = std::ceil(elapsedSeconds) - elapsedSeconds;
    if (untilNext <= 0)
        untilNext = 1; // on a whole second: the next one
    // Rounds up so the timer does not aim short of the second. The 1e-6 absorbs floating-point
    // noise: 700.0000001 gives 700, not 701. The lower bound of 1 prevents a zero interval, which
    // would fire without pause.
    return std::clamp(int(std::ceil(untilNext * 1000 - 1e-6)), 1, 1000);
}

void RenderWatchBar::showEvent(QShowEvent *event)
{
    QAbstractButton::showEvent(event);
    tick();
}

void RenderWatchBar::hideEvent(QHideEvent *event)
{
    QAbstractButton::hideEvent(event);
    m_ticker->stop();
}

QSize RenderWatchBar::sizeHint() const
{
    return {layout()->sizeHint().width(), barHeight};
}

QSize RenderWatchBar::minimumSizeHint() const
{
    return {layout()->minimumSize().width(), barHeight};
}

void RenderWatchBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Palette::color(ColorRole::chrome));
    // The ring goes round "OPEN VIDEO", what Return or Space does.
    const QRect open = m_open->geometry();
    FocusRing::paintIfFocused(painter, *this, QRectF(open).adjusted(-6, -4, 6, 4));
}

void RenderWatchBar::keyPressEvent(QKeyEvent *event)
{
    // Goes through click(), so the keys reach showVideo by the same signal as the mouse. Space is
    // left to the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

} // namespace vm
