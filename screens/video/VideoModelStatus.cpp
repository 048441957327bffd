/*
 * Places three status texts and the two dots between them by hand, without a layout, wrapping them
 * like words. refresh() sets the texts from the workspace and the library and then places them.
 * flow() does both the measuring and the placing: the size hints and heightForWidth() call it
 * without moving anything, refresh() and resizeEvent() with moving. The height a parent layout
 * reserves therefore follows the same line breaks as the views.
 */
#include "screens/video/VideoModelStatus.h"

#include "design/Typography.h"
#include "design/widgets/TextView.h"
#include "screens/video/VideoLibraryBridge.h"
#include "screens/video/VideoViewLogic.h"
#include "workspace/VideoWorkspaceModel.h"

#include <algorithm>

namespace vm {

namespace {

constexpr int spacing = 5;
constexpr int lineSpacing = 2;

// The parent is given here because no layout will adopt the view.
TextView *statusText(ColorRole role, QWidget *parent)
{
    auto *view = new TextView(QString(), Typography::system(12), role, parent);
    view->setElideMode(Qt::ElideRight);
    return view;
}

} // namespace

VideoModelStatus::VideoModelStatus(const VideoScreenModels &models, QWidget *parent)
    : QWidget(parent), m_models(models), m_fit(statusText(ColorRole::inkSecondary, this)),
      m_availability(statusText(ColorRole::inkSecondary, this)),
      m_verification(statusText(ColorRole::inkSecondary, this))
{
    setObjectName(QStringLiteral("video.modelStatus"));
    m_fit->setObjectName(QStringLiteral("video.modelStatus.fit"));
    m_availability->setObjectName(QStringLiteral("video.modelStatus.availability"));
    m_verification->setObjectName(QStringLiteral("video.modelStatus.verification"));
    // The loop variable is a reference to the pointer, so the new view lands in m_dots, whose
    // entries are null until then.
    for (TextView *&dot : m_dots) {
        dot = statusText(ColorRole::inkFaint, this);
        dot->setElideMode(Qt::ElideNone); // a dot is never cut
        dot->setText(QStringLiteral("\u00B7"));
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Layouts ask for heightForWidth() only when the size policy says so.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    videolibrary::observe(m_models, this, [this] { refresh(); });
    refresh();
}

void VideoModelStatus::refresh()
{
    const VideoModel &selected = m_models.video.selectedVideoModel();
    const videoview::FitText fit = videoview::fitText(m_models.video.videoMemoryFit());
    m_fit->setText(fit.text);
    m_fit->setRole(fit.color);
    m_availability->setText(videoview::availabilityText(videolibrary::availability(m_models, selected)));
    m_verification->setText(videoview::verificationText(videolibrary::verificationState(m_models, selected)));
    // Read back from the views, so it must follow the three setText() calls. It holds the full
    // texts even where the row cuts one.
    setAccessibleName(m_fit->text() + QStringLiteral(" \u00B7 ") + m_availability->text() +
                      QStringLiteral(" \u00B7 ") + m_verification->text());
    // The new texts may need another height, which the parent layout has to learn. The views are
    // placed right away too, because no resize event comes when the size stays the same.
    updateGeometry();
    flow(width(), true);
}

int VideoModelStatus::flow(int width, bool apply) const
{
    // The parts in order, each but the first after its dot.
    const std::array<std::pair<TextView *, TextView *>, 3> parts{
        {{nullptr, m_fit}, {m_dots[0], m_availability}, {m_dots[1], m_verification}}};
    // With texts 80, 90 and 70 wide, dots 4 wide and a width of 200, the first text ends at 80.
    // The second needs 80 + 5 + 99 = 184 and fits, with its dot at 85 and its text at 94. The
    // third would need 184 + 5 + 79 = 268, so it starts a new line at 0 without its dot.
    int x = 0;
    int y = 0;
    int lineHeight = 0;
    for (const auto &[dot, text] : parts) {
        const QSize dotSize = dot ? dot->sizeHint() : QSize();
        const QSize textSize = text->sizeHint();
        const int withDot = dot ? dotSize.width() + spacing + textSize.width() : textSize.width();
        // The test for x > 0 keeps a part that is too wide from leaving an empty line above
        // itself.
        const bool newLine = x > 0 && x + spacing + withDot > width;
        if (newLine) {
            x = 0;
            y += lineHeight + lineSpacing;
            lineHeight = 0;
        }
        const bool dotShown = dot && x > 0;
        if (dotShown) {
            x += spacing;
            if (apply)
                dot->setGeometry(x, y, dotSize.width(), dotSize.height());
            x += dotSize.width() + spacing;
            lineHeight = std::max(lineHeight, dotSize.height());
        }
        // Set both ways, so that a dot hidden by a wrap comes back when the row widens.
        if (dot && apply)
            dot->setVisible(dotShown);
        // A part wider than the whole row alone is cut at its end.
        const int textWidth = std::min(textSize.width(), std::max(0, width - x));
        if (apply)
            text->setGeometry(x, y, textWidth, textSize.height());
        x += textWidth;
        lineHeight = std::max(lineHeight, textSize.height());
    }
    // y is the top of the last line, whose own height is still to be added.
    return y + lineHeight;
}

QSize VideoModelStatus::sizeHint() const
{
    const int oneLine = flow(QWIDGETSIZE_MAX, false);
    int width =
        m_fit->sizeHint().width() + m_availability->sizeHint().width() + m_verification->sizeHint().width();
    // Each dot has spacing on both sides, as in flow(): texts of 80, 90 and 70 with dots of 4 give
    // 240 + 2 * 14 = 268, just the width at which nothing wraps.
    for (const TextView *dot : m_dots)
        width += dot->sizeHint().width() + 2 * spacing;
    return {width, oneLine};
}

QSize VideoModelStatus::minimumSizeHint() const
{
    // The zero width lets a layout narrow the row as far as it likes; the parts then wrap or are
    // cut.
    return {0, flow(QWIDGETSIZE_MAX, false)};
}

int VideoModelStatus::heightForWidth(int width) const
{
    return flow(width, false);
}

void VideoModelStatus::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    flow(width(), true);
}

} // namespace vm
