/*
 * Turns a step count and the durations measured so far into ready-made cells and a summary, then
 * draws them as a row of bars. The functions in Denoise do the arithmetic and formatting without
 * touching a widget. DenoiseStrip stores their result in m_content, and the inner Bars widget
 * reads it through a pointer when it paints. New values therefore go through setContent, which
 * updates the summary text and repaints the bars.
 */
#include "design/widgets/DenoiseStrip.h"

#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/TextViews.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vm {

namespace Denoise {

// The clamp is done in 64 bits before narrowing, so a huge count cannot wrap around in the int. 0
// gives 1, and 40 gives 16.
int slotCount(std::int64_t n)
{
    return int(std::clamp<std::int64_t>(n, 1, maximumSlots));
}

// Durations are in seconds. {0.5, 0.3} has a total of 0.8 and 0.4 per step, which reads "0.80 s
// TOTAL · 400 ms / STEP · 2.5 it/s". The empty case returns first because the average divides by
// the number of durations.
QString summary(const std::vector<double> &durations)
{
    if (durations.empty())
        return QCoreApplication::translate("vm::DenoiseStrip", "AWAITING RUN");
    const double total = std::accumulate(durations.begin(), durations.end(), 0.0);
    const double perStep = total / double(durations.size());
    return QString::asprintf("%.2f s TOTAL \u00B7 %.0f ms / STEP \u00B7 %.1f it/s", total, perStep * 1000,
                             1 / perStep);
}

DenoiseStripContent content(std::int64_t n, const std::vector<double> &durations)
{
    DenoiseStripContent result;
    result.summary = summary(durations);
    const int cells = slotCount(n);
    const std::size_t count = durations.size();
    const double longest = durations.empty() ? 0 : *std::max_element(durations.begin(), durations.end());
    // The lower limit of one millisecond keeps the division below defined when there are no
    // durations or all are zero.
    const double divisor = longest > 0.001 ? longest : 0.001;
    for (int i = 0; i < cells; ++i) {
        DenoiseSlot slot;
        slot.number = QString::asprintf("%02d", i + 1);
        // Cells past the last duration keep an unset bar height and an empty duration text, which
        // the painting takes as not yet run.
        if (std::size_t(i) < count) {
            const double d = durations[std::size_t(i)];
            // With a longest step of 0.5 s, a step of 0.25 s gets 40 × 0.25 / 0.5 = 20 px. One of
            // 0.01 s would get 0.8 px and is raised to 3, so it stays visible.
            slot.barHeight = std::max(wellHeight * d / divisor, minimumBar);
            slot.newest = std::size_t(i) == count - 1;
            slot.duration = QString::asprintf("%.0fms", d * 1000);
        }
        result.cells.push_back(slot);
    }
    return result;
}

} // namespace Denoise

namespace {
constexpr int cellGap = 8;
constexpr int labelGap = 6;
constexpr qreal labelSize = 9;
} // namespace

// Draws the wells, bars and labels. It does not own `content` but points at the strip's m_content,
// so a repaint is enough to show new values.
class DenoiseStrip::Bars : public QWidget {
public:
    const DenoiseStripContent *content = nullptr;

    QSize sizeHint() const override { return {200, int(Denoise::wellHeight) + labelGap + labelHeight()}; }
    // The zero width lets a narrow window squeeze the cells, while the height always keeps room
    // for wells and labels.
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

protected:
    static int labelHeight()
    {
        return int(std::ceil(QFontMetricsF(Typography::readout(labelSize)).height()));
    }

    void paintEvent(QPaintEvent *) override
    {
        if (!content || content->cells.empty())
            return;
        QPainter painter(this);
        const int n = int(content->cells.size());
        // The gaps are taken off before the width is shared: 632 px with 16 cells leaves 632 - 120
        // = 512, so 32 px each. The minimum of 1 prevents a negative width when the gaps alone
        // exceed the widget.
        const qreal cellWidth = std::max(1.0, (width() - cellGap * (n - 1)) / qreal(n));
        const QFont font = Typography::readout(labelSize);
        const QFontMetricsF metrics(font);
        painter.setFont(font);
        const qreal labelTop = Denoise::wellHeight + labelGap;
        for (int i = 0; i < n; ++i) {
            const DenoiseSlot &slot = content->cells[std::size_t(i)];
            const qreal x = i * (cellWidth + cellGap);
            const QRectF well(x, 0, cellWidth, Denoise::wellHeight);
            painter.fillRect(well, Palette::color(ColorRole::well));
            if (slot.barHeight) {
                const qreal h = *slot.barHeight;
                // Measured up from the bottom of the well: a 20 px bar starts at y = 20.
                painter.fillRect(QRectF(x, Denoise::wellHeight - h, cellWidth, h),
                                 Palette::color(slot.newest ? ColorRole::green : ColorRole::raised));
            }
            painter.setPen(QPen(Palette::color(ColorRole::line), 1));
            painter.setBrush(Qt::NoBrush);
            // Drawn after the bar so that the outline stays visible over it, and inset half a
            // pixel for a sharp line.
            painter.drawRect(well.adjusted(0.5, 0.5, -0.5, -0.5));

            painter.setPen(Palette::color(ColorRole::inkFaint));
            const QRectF labels(x, labelTop, cellWidth, metrics.height());
            painter.drawText(labels, int(Qt::AlignLeft | Qt::AlignVCenter), slot.number);
            // The duration keeps a gap of at least 2 px after the number; a cell too narrow
            // for both shows the number alone.
            const qreal needed =
                metrics.horizontalAdvance(slot.number) + 2 + metrics.horizontalAdvance(slot.duration);
            if (!slot.duration.isEmpty() && needed <= cellWidth)
                painter.drawText(labels, int(Qt::AlignRight | Qt::AlignVCenter), slot.duration);
        }
    }
};

DenoiseStrip::DenoiseStrip(QWidget *parent)
    : QWidget(parent), m_title(new Stencil(QCoreApplication::translate("vm::DenoiseStrip", "DENOISE"), 9,
                                           ColorRole::inkMuted)),
      m_summary(new Readout(QString(), 9, ColorRole::inkMuted)), m_bars(new Bars)
{
    m_title->setObjectName(QStringLiteral("title"));
    m_summary->setObjectName(QStringLiteral("summary"));
    m_bars->setObjectName(QStringLiteral("bars"));
    // Points at the member itself, whose address stays the same when setContent assigns to it.
    m_bars->content = &m_content;
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 11, 16, 13);
    column->setSpacing(9);
    auto *header = new QHBoxLayout;
    header->setSpacing(0);
    header->addWidget(m_title);
    header->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    header->addWidget(m_summary);
    column->addLayout(header);
    column->addWidget(m_bars);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // One empty cell and the waiting text. m_content still has no cells here, so the comparison in
    // setContent finds a difference and the summary is set.
    setContent(Denoise::content(1, {}));
}

void DenoiseStrip::setContent(const DenoiseStripContent &content)
{
    if (content == m_content)
        return;
    m_content = content;
    m_summary->setText(content.summary);
    // No new layout is requested for the bars because their size hint does not depend on the
    // cells.
    m_bars->update();
}

void DenoiseStrip::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::panel));
}

} // namespace vm
