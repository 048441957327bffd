/*
 * Shows a work state in one of two forms: a heading with percentage and bar, or a single status
 * message. setState() picks the form from the state's type and calls showProgress() or
 * showStatus(), each of which hides the other's widgets. The rate line is separate and appears
 * only while downloading.
 */
#include "design/widgets/WorkStatusView.h"

#include "design/Format.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/TextViews.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace vm {

// The parts are created without a parent; adding them to the layouts below makes this widget or
// the progress block their owner.
WorkStatusView::WorkStatusView(const WorkState &state, QWidget *parent)
    : QWidget(parent), m_progressBlock(new QWidget), m_label(new Readout({}, 10.5, ColorRole::inkSecondary)),
      m_percent(new Readout({}, 10.5, ColorRole::inkMuted)), m_bar(new InstrumentProgress),
      m_rate(new Readout({}, 10, ColorRole::inkMuted)), m_status(new Readout({}, 10.5, ColorRole::inkFaint))
{
    auto *heading = new QHBoxLayout;
    heading->setSpacing(0);
    heading->addWidget(m_label, 0, Qt::AlignVCenter);
    heading->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    heading->addWidget(m_percent, 0, Qt::AlignVCenter);

    auto *block = new QVBoxLayout(m_progressBlock);
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(5);
    block->addLayout(heading);
    block->addWidget(m_bar);

    m_status->setObjectName(QStringLiteral("workStatus.message"));
    m_status->setWordWrap(true);
    // A long failure message is cut after two lines.
    m_status->setLineLimit(2);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(m_progressBlock);
    column->addWidget(m_rate, 0, Qt::AlignLeft);
    column->addWidget(m_status);
    column->addStretch(1);

    m_bar->setTint(ColorRole::ink);
    // Comes last because it shows some parts, and a part without a parent would open as a window
    // of its own.
    setState(state);
}

void WorkStatusView::setState(const WorkState &state)
{
    // The parts' setters ignore unchanged values, so an equal state redraws nothing.
    m_state = state;
    // Hidden up front, so that every branch except a download with a usable rate leaves it hidden.
    m_rate->hide();
    if (const auto *downloading = state.as<WorkState::Downloading>()) {
        showProgress(tr("DOWNLOADING"), downloading->progress);
        const std::optional<double> rate = downloading->bytesPerSecond;
        // A missing, zero or negative rate shows no line, and neither does one that the formatter
        // returns no text for.
        if (rate && *rate > 0) {
            if (const std::optional<QString> text = Format::byteRate(*rate)) {
                m_rate->setText(*text);
                m_rate->show();
            }
        }
    } else if (const auto *loading = state.as<WorkState::Loading>()) {
        showProgress(tr("LOADING"), loading->progress);
    } else if (const auto *generating = state.as<WorkState::Generating>()) {
        const QString label = tr("STEP %1 / %2").arg(generating->step).arg(generating->total);
        // Step 3 of 20 gives 0.15. Taking at least 1 as the total avoids dividing by zero, so 0 of
        // 0 gives 0.
        showProgress(label, double(generating->step) / double(std::max<std::int64_t>(generating->total, 1)));
    } else if (state.is<WorkState::Ready>()) {
        showStatus(tr("RESIDENT"), ColorRole::green);
    } else if (const auto *failed = state.as<WorkState::Failed>()) {
        showStatus(failed->message, ColorRole::red);
    } else {
        // Any state not matched above is shown as idle.
        showStatus(tr("IDLE"), ColorRole::inkFaint);
    }
    // Runs after the branches so that it reads the new texts. isHidden() tells what was asked of
    // the block itself, while isVisible() would be false until the window is shown and so pick the
    // wrong text during construction.
    setAccessibleName(!m_progressBlock->isHidden() ? m_label->text() + QLatin1Char(' ') + m_percent->text()
                                                   : m_status->text());
}

void WorkStatusView::showProgress(const QString &label, double fraction)
{
    m_status->hide();
    m_label->setText(label);
    m_percent->setText(Format::percent(fraction));
    // A fraction of 0 or less is passed as no value rather than as zero, while the percentage text
    // still gets the number.
    m_bar->setValue(fraction > 0 ? std::optional<double>(fraction) : std::nullopt);
    m_progressBlock->show();
}

void WorkStatusView::showStatus(const QString &text, ColorRole role)
{
    m_progressBlock->hide();
    m_status->setText(text);
    m_status->setRole(role);
    m_status->show();
}

} // namespace vm
