/*
 * Fills the menu bar and keeps its titles, checkmarks and enabled states in step with the models.
 * The constructor builds the actions once; after that, change signals from the session, the
 * Studio, the video workspace and the appearance lead to refresh(), which recomputes everything
 * from the current values instead of tracking what changed. Generate and Export refresh once more
 * before they act, while Cancel looks only at whether a video render is running. The models, the
 * appearance and the updater are held by reference, so they must outlive this object.
 */
#include "shell/MenuCommands.h"

#include "design/Appearance.h"
#include "shell/Session.h"
#include "shell/Updater.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>

namespace vm {

MenuCommands::MenuCommands(QMenuBar &bar, Session &model, AppearancePreference &appearance, Updater &updater,
                           Actions actions, QObject *parent)
    : QObject(parent), m_model(model), m_appearance(appearance)
{
    // Each title has its Alt key, as a keyboard user on this desktop expects (Alt+F opens File).
    m_applicationMenu = bar.addMenu(tr("&Vellumark"));
    m_applicationMenu->setObjectName(QStringLiteral("menu.application"));
    QAction *about = m_applicationMenu->addAction(tr("About Vellumark"));
    about->setObjectName(QStringLiteral("menu.about"));
    about->setMenuRole(QAction::AboutRole);
    // The callback is copied into the connection, as the actions parameter ends with the
    // constructor. An empty one makes the command do nothing, where calling it would throw
    // std::bad_function_call.
    connect(about, &QAction::triggered, this, [open = actions.openAbout] {
        if (open)
            open();
    });
    QAction *updates = m_applicationMenu->addAction(tr("Check for Updates…"));
    updates->setObjectName(QStringLiteral("menu.checkForUpdates"));
    updates->setMenuRole(QAction::NoRole);
    connect(updates, &QAction::triggered, this, [&updater] { updater.checkForUpdates(); });
    m_applicationMenu->addSeparator();
    QAction *settings = m_applicationMenu->addAction(tr("Settings…"));
    settings->setObjectName(QStringLiteral("menu.settings"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    connect(settings, &QAction::triggered, this, [open = actions.openSettings] {
        if (open)
            open();
    });
    m_applicationMenu->addSeparator();
    QAction *quit = m_applicationMenu->addAction(tr("Quit Vellumark"));
    quit->setObjectName(QStringLiteral("menu.quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, [quitApplication = actions.quit] {
        if (quitApplication)
            quitApplication();
    });

    m_fileMenu = bar.addMenu(tr("&File"));
    m_fileMenu->setObjectName(QStringLiteral("menu.file"));
    // The text stays empty here because it depends on the open section; the refresh() that ends
    // the constructor fills it in.
    m_generate = m_fileMenu->addAction(QString());
    m_generate->setObjectName(QStringLiteral("menu.generate"));
    m_generate->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    connect(m_generate, &QAction::triggered, this, &MenuCommands::generate);
    m_cancel = m_fileMenu->addAction(tr("Cancel Generation"));
    m_cancel->setObjectName(QStringLiteral("menu.cancel"));
    m_cancel->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Period));
    connect(m_cancel, &QAction::triggered, this, &MenuCommands::cancelGeneration);
    m_fileMenu->addSeparator();
    m_export = m_fileMenu->addAction(QString());
    m_export->setObjectName(QStringLiteral("menu.export"));
    m_export->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    connect(m_export, &QAction::triggered, this, &MenuCommands::exportOutput);

    m_goMenu = bar.addMenu(tr("&Go"));
    m_goMenu->setObjectName(QStringLiteral("menu.go"));
    m_sectionGroup = new QActionGroup(this);
    m_sectionGroup->setExclusive(true);
    const auto &sections = allWorkspaceSections();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const WorkspaceSection section = sections[i];
        QAction *item = m_goMenu->addAction(title(section));
        item->setObjectName(QStringLiteral("menu.go.") + rawValue(section));
        item->setCheckable(true);
        // refresh() finds the item to check by comparing this value with the current selection's
        // raw value.
        item->setData(rawValue(section));
        // Qt's digit keys are consecutive, so index 0 gives Ctrl+1 and index 8 gives Ctrl+9; a
        // tenth section would run past the digits.
        item->setShortcut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + int(i))));
        m_sectionGroup->addAction(item);
        connect(item, &QAction::triggered, this, [this, section] {
            if (m_model.sessionModel().selection() != section)
                m_model.sessionModel().setSelection(section);
            else
                refresh(); // a checkable item unchecks itself when chosen again
        });
    }

    m_appearanceMenu = bar.addMenu(tr("&Appearance"));
    m_appearanceMenu->setObjectName(QStringLiteral("menu.appearance"));
    m_appearanceGroup = new QActionGroup(this);
    m_appearanceGroup->setExclusive(true);
    for (AppAppearance mode : appAppearances()) {
        QAction *item = m_appearanceMenu->addAction(title(mode));
        item->setObjectName(QStringLiteral("menu.appearance.") + rawValue(mode));
        item->setCheckable(true);
        item->setData(rawValue(mode));
        m_appearanceGroup->addAction(item);
        connect(item, &QAction::triggered, this, [this, mode] { m_appearance.setMode(mode); });
    }

    // The enabled states read the session, the Studio and the video workspace; the workspaces
    // announce their run gates whenever an input changes, also one held by another workspace
    // or the library.
    connect(&m_model.sessionModel(), &SessionModel::changed, this, [this] { refresh(); });
    connect(&m_model.studio(), &StudioModel::changed, this, [this] { refresh(); });
    connect(&m_model.video(), &VideoWorkspaceModel::changed, this, [this] { refresh(); });
    connect(&m_appearance, &AppearancePreference::modeChanged, this, [this] { refresh(); });
    // Covers a change that reached the models without one of the signals above.
    connect(m_fileMenu, &QMenu::aboutToShow, this, &MenuCommands::refresh);
    refresh();
}

// Writes to the actions only. setChecked() emits toggled, not triggered, so moving a checkmark
// does not set the selection or the mode again and cannot loop back here. A disabled action also
// loses its shortcut, which is what leaves Ctrl+Return to a screen while Generate is off.
void MenuCommands::refresh()
{
    const MenuState state = menuState(menuInputs(m_model));
    m_generate->setText(state.generateTitle);
    m_generate->setEnabled(state.generateEnabled);
    m_cancel->setEnabled(state.cancelEnabled);
    m_export->setText(state.exportTitle);
    m_export->setEnabled(state.exportEnabled);
    const QString open = rawValue(m_model.sessionModel().selection());
    for (QAction *item : m_sectionGroup->actions())
        item->setChecked(item->data().toString() == open);
    const QString mode = rawValue(m_appearance.mode());
    for (QAction *item : m_appearanceGroup->actions())
        item->setChecked(item->data().toString() == mode);
}

void MenuCommands::generate()
{
    // The state is read again at the moment of the command: a stale enabled state must not
    // start a run that is not allowed now.
    refresh();
    if (!m_generate->isEnabled())
        return;
    // Past the check above, the open section is Studio or Video, as menuState() enables Generate
    // for no other.
    if (generateTarget(m_model.sessionModel().selection()) == MenuTarget::video)
        m_model.video().generateVideo();
    else
        m_model.studio().generate();
}

// Goes by what is running, not by what is open: with a video render under way, Ctrl+Period in the
// Gallery stops that render. If the Studio works at the same time, a second Cancel, after the
// render has ended, reaches it.
void MenuCommands::cancelGeneration()
{
    if (cancelTarget(m_model.video().isBusy()) == MenuTarget::video)
        m_model.video().cancelVideo();
    else
        m_model.studio().cancel();
}

// Follows the same steps as generate(): refresh() first, so that an output that is gone by now is
// not exported, then the workspace by the open section.
void MenuCommands::exportOutput()
{
    refresh();
    if (!m_export->isEnabled())
        return;
    if (generateTarget(m_model.sessionModel().selection()) == MenuTarget::video)
        m_model.video().exportVideo();
    else
        m_model.studio().exportImage();
}

} // namespace vm
