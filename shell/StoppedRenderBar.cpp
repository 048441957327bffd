/*
 * Draws a one-line bar that says which render stopped and lets the user put it away. The
 * constructor builds the row once; showStopped then only swaps the sentence and shows the bar, so
 * a second stop reuses the same widgets and replaces the earlier text. Dismissing hides the bar
 * without deleting it.
 */
#include "shell/StoppedRenderBar.h"

#include "design/Palette.h"
#include "design/widgets/StencilButton.h"
#include "design/widgets/TextViews.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>

namespace vm {

StoppedRenderBar::StoppedRenderBar(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("stoppedBar"));
    setFixedHeight(barHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto *title = new Stencil(tr("RENDER STOPPED"), 9, ColorRole::amber, this);
    title->setObjectName(QStringLiteral("stoppedBar.title"));
    m_message = new Readout(QString(), 11, ColorRole::ink, this);
    m_message->setObjectName(QStringLiteral("stoppedBar.message"));
    m_message->setLineLimit(1);
    m_message->setElideMode(Qt::ElideRight);
    // Ignored keeps a long sentence from setting the bar's minimum width: the label takes what the
    // title and button leave, through stretch 1, and elides the rest.
    m_message->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    m_dismiss = new StencilButton(tr("DISMISS"), 9, ColorRole::inkSecondary, 22, 8, this);
    m_dismiss->setObjectName(QStringLiteral("stoppedBar.dismiss"));
    m_dismiss->setAccessibleName(tr("Dismiss"));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(14);
    row->addWidget(title, 0, Qt::AlignVCenter);
    row->addWidget(m_message, 1, Qt::AlignVCenter);
    row->addWidget(m_dismiss, 0, Qt::AlignVCenter);
    connect(m_dismiss, &QAbstractButton::clicked, this, &QWidget::hide);
}

void StoppedRenderBar::showStopped(WorkspaceSection section)
{
    const QString sentence =
        tr("The %1 render stopped because the window was minimized.").arg(title(section));
    m_message->setText(sentence);
    // The whole sentence also where the bar is too narrow for it.
    m_message->setToolTip(sentence);
    setAccessibleDescription(sentence);
    show();
}

QString StoppedRenderBar::message() const
{
    return m_message->text();
}

// The width comes from the layout, while the height is pinned to barHeight so that the hint agrees
// with the fixed height.
QSize StoppedRenderBar::sizeHint() const
{
    return {QWidget::sizeHint().width(), barHeight};
}

QSize StoppedRenderBar::minimumSizeHint() const
{
    return {QWidget::minimumSizeHint().width(), barHeight};
}

void StoppedRenderBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Palette::color(ColorRole::chrome));
    // Drawn after the fill, which would otherwise cover it: in a bar 32 high the line takes row
    // 31.
    painter.fillRect(QRect(0, height() - 1, width(), 1), Palette::color(ColorRole::line));
}

} // namespace vm
