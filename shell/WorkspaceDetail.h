#pragma once

#include "core/WorkspaceSection.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace vm {

class Session;

// Shows the screen of the selected section, made afresh with its own state each time the
// section is selected; selecting the section already shown keeps its screen. A replaced
// screen is hidden at once and deleted later, so a screen that changes the selection from
// one of its own buttons is never deleted under its own handler. While shown, the window's
// title is the shown screen's own title.
class WorkspaceDetail : public QWidget {
    Q_OBJECT
public:
    using ScreenFactory = std::function<QWidget *(WorkspaceSection, Session &, QWidget *)>;

    // Without a factory the application's screens are made (makeWorkspaceScreen).
    WorkspaceDetail(Session &model, QWidget *parent = nullptr, ScreenFactory factory = {});

    WorkspaceSection section() const { return m_section; }
    QWidget *screen() const { return m_screen; }

    // Shows the section's screen (the model's selection, as the root view passes it).
    void showSection(WorkspaceSection section);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void showScreenTitle();

    Session &m_model;
    ScreenFactory m_factory;
    WorkspaceSection m_section = WorkspaceSection::studio;
    QPointer<QWidget> m_screen;
};

} // namespace vm
