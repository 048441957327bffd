/*
 * Shows a render's progress or a one-label message, whichever videoview::videoStatus() decides
 * from the stored inputs and the clock. New inputs, a new clock and the timer all lead to
 * refresh(), which rebuilds the content and copies it into the widgets. While a render with a
 * known start is running, refresh() also arms the timer for the next change of the elapsed text,
 * so the updates keep themselves going until the content is no longer progress.
 */
#include "screens/video/VideoStatus.h"

#include "design/Typography.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/TextViews.h"
#include "screens/video/SymbolLabel.h"

#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace vm {

VideoStatus::VideoStatus(QWidget *parent)
    : QWidget(parent), m_clock([] { return std::chrono::system_clock::now(); }), m_progress(new QWidget),
      m_stage(new SymbolLabel(Typography::system(12), ColorRole::ink)),
      m_percent(new Readout(QString(), 11, ColorRole::inkSecondary)), m_bar(new InstrumentProgress),
      m_elapsed(new Readout(QString(), 10.5, ColorRole::inkSecondary)),
      m_message(new SymbolLabel(Typography::system(12), ColorRole::inkSecondary)), m_tick(new QTimer(this))
{
    setObjectName(QStringLiteral("video.status"));
    m_stage->setObjectName(QStringLiteral("video.status.stage"));
    m_percent->setObjectName(QStringLiteral("video.status.percent"));
    m_bar->setObjectName(QStringLiteral("video.status.bar"));
    m_elapsed->setObjectName(QStringLiteral("video.status.elapsed"));
    m_message->setObjectName(QStringLiteral("video.status.message"));

    auto *heading = new QHBoxLayout;
    heading->setContentsMargins(0, 0, 0, 0);
    heading->setSpacing(8);
    heading->addWidget(m_stage, 1);
    heading->addWidget(m_percent, 0, Qt::AlignVCenter);

    // Heading, bar and elapsed time share one container, so refresh() swaps the whole group for
    // the message with a single visibility change.
    auto *progress = new QVBoxLayout(m_progress);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->setSpacing(6);
    progress->addLayout(heading);
    progress->addWidget(m_bar);
    progress->addWidget(m_elapsed, 0, Qt::AlignLeft);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_progress);
    column->addWidget(m_message);

    m_bar->setTint(ColorRole::ink);
    // Single shot, because each refresh() measures the wait afresh. A late timeout therefore does
    // not push later ones further off the second, as a fixed repeating interval could.
    m_tick->setSingleShot(true);
    connect(m_tick, &QTimer::timeout, this, [this] { refresh(); });
    refresh();
}

void VideoStatus::setInputs(const VideoWorkState &state, const VideoReadiness &readiness,
                            std::optional<Timestamp> startedAt)
{
    // The run bar calls this on each of its refreshes. Equal inputs leave the widgets and the
    // pending tick alone.
    if (state == m_state && readiness == m_readiness && startedAt == m_startedAt)
        return;
    m_state = state;
    m_readiness = readiness;
    m_startedAt = startedAt;
    refresh();
}

void VideoStatus::setClock(Clock clock)
{
    m_clock = std::move(clock);
    refresh();
}

void VideoStatus::refresh()
{
    // Read once, so that the elapsed text and the wait for the next tick are worked out from the
    // same instant.
    const Timestamp now = m_clock();
    m_content = videoview::videoStatus(m_state, m_readiness, m_startedAt, now);
    const bool progress = m_content.kind == videoview::VideoStatusContent::Kind::progress;
    m_progress->setVisible(progress);
    m_message->setVisible(!progress);
    if (progress) {
        m_stage->set(m_content.symbol, ColorRole::ink, m_content.text);
        m_percent->setText(m_content.percentText);
        m_bar->setValue(m_content.barValue);
        m_elapsed->setVisible(m_content.elapsedText.has_value());
        m_elapsed->setText(m_content.elapsedText.value_or(QString()));
        // The accessible name carries the stage and percentage but not the elapsed time, so it
        // does not change with every tick.
        setAccessibleName(m_content.text + QLatin1Char(' ') + m_content.percentText);
    } else {
        m_message->set(m_content.symbol, m_content.symbolTint, m_content.text);
        m_message->setLineLimit(m_content.maxLines);
        setAccessibleName(m_content.text);
    }
    // The elapsed line changes on each whole second counted from the start.
    if (progress && m_startedAt)
        m_tick->start(videoview::millisecondsToNextSecond(*m_startedAt, now));
    else
        m_tick->stop();
}

} // namespace vm
