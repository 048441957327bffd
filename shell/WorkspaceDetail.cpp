/*
 * Holds one workspace screen at a time in a layout without margins. showSection swaps the screen
 * through the factory, and both it and showEvent pass the screen's title on to the window, so a
 * screen made while hidden still names the window once shown.
 */
#include "shell/WorkspaceDetail.h"

#include "shell/WorkspaceScreens.h"

#include <QVBoxLayout>

namespace vm {

WorkspaceDetail::WorkspaceDetail(Session &model, QWidget *parent, ScreenFactory factory)
    : QWidget(parent), m_model(model),
      m_factory(factory ? std::move(factory) : ScreenFactory(makeWorkspaceScreen))
{
    setObjectName(QStringLiteral("workspace"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
}

void WorkspaceDetail::showSection(WorkspaceSection section)
{
    // m_screen turns null if the screen is deleted elsewhere, so the same section is then built
    // again.
    if (m_screen && section == m_section)
        return;
    if (m_screen) {
        QWidget *old = m_screen;
        layout()->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
    m_section = section;
    // The factory must not return null, since the result is used at once.
    m_screen = m_factory(section, m_model, this);
    m_screen->setProperty("section", rawValue(section));
    layout()->addWidget(m_screen);
    m_screen->show();
    showScreenTitle();
}

void WorkspaceDetail::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    showScreenTitle();
}

void WorkspaceDetail::showScreenTitle()
{
    // Screens name themselves in their own window title; only the window shows it.
    if (m_screen && isVisible() && window() != this)
        window()->setWindowTitle(m_screen->windowTitle());
}

} // namespace vm
