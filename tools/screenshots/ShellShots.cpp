/*
 * Pictures the settings window, the menus, the alert and the main view with its sections. Most
 * shots return a ModelHost, which keeps a session on a temporary folder alive under the live
 * widgets. The menus and the alert involve several windows, so those are grabbed one by one,
 * painted into one image and returned as a Picture, which needs no session. The section shots act
 * after the view is shown, by clicking buttons found by object name.
 */
#include "core/HardwareProfile.h"
#include "core/HistoryStore.h"
#include "design/Appearance.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"
#include "design/widgets/AlertPresenter.h"
#include "shell/MainWindow.h"
#include "shell/MenuCommands.h"
#include "shell/ModuleRail.h"
#include "shell/RootView.h"
#include "shell/Session.h"
#include "shell/SettingsWindow.h"
#include "shell/StoppedRenderBar.h"
#include "shell/Updater.h"
#include "tools/screenshots/Shot.h"
#include "video/VideoModelLibrary.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>

namespace vm::screenshots {

namespace {

// Holds a session on a temporary folder for the widgets of one shot; the widgets go
// before the model.
class ModelHost : public QWidget {
public:
    // Takes the secret store from outside so that a shot can fill it or make it fail, before or
    // after the session starts using it.
    explicit ModelHost(std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>())
    {
        const Paths paths = Paths::underRoot(m_folder.path());
        Session::Dependencies dependencies;
        dependencies.paths = paths;
        dependencies.secrets = std::move(secrets);
        auto store = std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths));
        m_model = std::make_unique<Session>(
            store, MacHardwareProfile{QStringLiteral("Screenshot CPU"), std::int64_t(32) << 30, 0},
            std::move(dependencies));
        // The window applies its stored appearance when shown: store the scheme of this shot.
        m_settings = std::make_unique<Settings>(m_folder.filePath(QStringLiteral("shot.ini")));
        // The current scheme is written before AppearancePreference is built on these settings.
        // Otherwise a dark shot could fall back to another scheme when its window is shown.
        const bool dark = AppearanceController::shared().scheme() == ColorScheme::dark;
        m_settings->setValue(AppearancePreference::settingsKey,
                             dark ? QStringLiteral("dark") : QStringLiteral("light"));
        m_appearance = std::make_unique<AppearancePreference>(*m_settings, AppearanceController::shared());
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    // Child widgets would otherwise be deleted by the QWidget base destructor, which runs after
    // m_model and the other members are gone, while the widgets still refer to them.
    ~ModelHost() override { deleteChildWidgets(this); }

    Session &model() { return *m_model; }
    AppearancePreference &appearance() { return *m_appearance; }
    // The layout makes the host the widget's parent, which is how the destructor comes to delete
    // it.
    void hold(QWidget *widget) { layout()->addWidget(widget); }

private:
    // Destruction runs from the last member to the first: the session goes first, the preference
    // before the settings it refers to, and the folder last.
    QTemporaryDir m_folder;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<AppearancePreference> m_appearance;
    std::unique_ptr<Session> m_model;
};

// A picture of other widgets drawn into one: the alert over the window, the menus.
class Picture : public QWidget {
public:
    // The fixed size lets shots without a size of their own come out at exactly the size of the
    // image.
    explicit Picture(QImage image) : m_image(std::move(image)) { setFixedSize(m_image.size()); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).drawImage(0, 0, m_image); }

private:
    QImage m_image;
};

QWidget *settings(SettingsWindow::Tab tab)
{
    auto *host = new ModelHost;
    auto *window = new SettingsWindow(host->model(), host->appearance(), nullptr);
    // Makes the window a plain child widget, so that it is drawn inside the host and is part of
    // its picture.
    window->setWindowFlags(Qt::Widget);
    window->showTab(tab);
    host->hold(window);
    return host;
}

// Waits for something the window does off the GUI thread (the keyring), at most two seconds.
template <typename Condition> void settle(Condition condition)
{
    // Events are pumped while waiting because the awaited change may need the event loop to
    // arrive. A timeout is not reported; the caller simply goes on.
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < 2000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A token stored in an earlier run, and a replacement the keyring refused.
QWidget *settingsWithToken()
{
    // The old token is stored before the session is built, so the library finds it as one left by
    // an earlier run.
    auto secrets = std::make_shared<MemorySecretStore>();
    (void)secrets->set(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount,
                       QStringLiteral("hf_old"));
    auto *host = new ModelHost(secrets);
    auto *window = new SettingsWindow(host->model(), host->appearance(), nullptr);
    window->setWindowFlags(Qt::Widget);
    window->showTab(SettingsWindow::Tab::videoModels);
    host->hold(window);
    VideoModelLibrary &library = *host->model().videoModelLibrary();
    // The old token must have been read before the failure is set up below, or the failure would
    // hit that read and not the save.
    settle([&] { return library.tokenStored(); });
    secrets->failNextCalls({SecretStoreError::Kind::failed, QStringLiteral("locked")});
    window->findChild<QLineEdit *>(QStringLiteral("settings.token"))->setText(QStringLiteral("hf_new"));
    window->findChild<QPushButton *>(QStringLiteral("settings.token.save"))->click();
    // The save has ended, well or badly, once there is a status to show.
    settle([&] { return window->tokenStatus().has_value(); });
    return host;
}

// No keyring service running: the token typed and saved is kept only for the session.
QWidget *settingsWithoutKeyring()
{
    auto secrets = std::make_shared<MemorySecretStore>();
    // Here the failure is set before the session exists, unlike in settingsWithToken(), because no
    // call to the keyring should succeed.
    secrets->failNextCalls({SecretStoreError::Kind::unavailable, QStringLiteral("no secret service")}, 1000);
    auto *host = new ModelHost(secrets);
    auto *window = new SettingsWindow(host->model(), host->appearance(), nullptr);
    window->setWindowFlags(Qt::Widget);
    window->showTab(SettingsWindow::Tab::videoModels);
    host->hold(window);
    window->findChild<QLineEdit *>(QStringLiteral("settings.token"))->setText(QStringLiteral("hf_new"));
    window->findChild<QPushButton *>(QStringLiteral("settings.token.save"))->click();
    settle([&] { return window->tokenStatus().has_value(); });
    return host;
}

// prepare runs once the view is in the host, so it can change both the models and the view. The
// empty default is skipped.
QWidget *root(const std::function<void(ModelHost &, RootView &)> &prepare = {})
{
    auto *host = new ModelHost;
    auto *view = new RootView(host->model(), host->appearance());
    host->hold(view);
    if (prepare)
        prepare(*host, *view);
    return host;
}

void rendering(ModelHost &host, RootView &)
{
    // The gallery is selected and the video state set by hand, so the view reports a render while
    // another screen is open and no engine runs.
    host.model().sessionModel().setSelection(WorkspaceSection::gallery);
    host.model().video().setVideoState(
        VideoWorkState::generating(QStringLiteral("Denoising step 3/8"), 0.42));
}

// The main window with its menu bar, and each menu opened below it.
QWidget *menus()
{
    // Host, updater and window live only in this function. The window is declared last and so
    // destroyed first, and the returned Picture holds nothing but pixels.
    auto host = std::make_unique<ModelHost>();
    PackageUpdater updater(false);
    MainWindow window(host->model(), host->appearance(), updater, {});
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    window.resize(900, 320);
    host->model().studio().setPrompt(QStringLiteral("a lighthouse in fog"));
    QApplication::processEvents();
    const QImage bar = window.menuBar()->grab().toImage();
    std::vector<QImage> opened;
    MenuCommands &commands = *window.commands();
    for (QMenu *menu : {commands.applicationMenu(), commands.fileMenu(), commands.appearanceMenu()}) {
        // A menu is a window of its own, so the attribute set on the main window does not cover
        // it.
        menu->setAttribute(Qt::WA_DontShowOnScreen);
        // popup() returns at once, where exec() would block until someone closed the menu.
        menu->popup(QPoint(0, 0));
        QApplication::processEvents();
        opened.push_back(menu->grab().toImage());
        menu->hide();
    }
    // Leaves 24 pixels before, between and after the menus: widths of 200, 180 and 160 give 24 +
    // 224 + 204 + 184 = 636. With a bar 900 wide the sheet is 900 wide, as the larger of the two
    // counts.
    int width = 24, height = 0;
    for (const QImage &image : opened) {
        width += image.width() + 24;
        height = std::max(height, image.height());
    }
    QImage sheet(QSize(std::max(width, bar.width()), bar.height() + 16 + height + 24), QImage::Format_ARGB32);
    sheet.fill(Palette::color(ColorRole::paper));
    QPainter painter(&sheet);
    painter.drawImage(0, 0, bar);
    int x = 24;
    for (const QImage &image : opened) {
        painter.drawImage(x, bar.height() + 16, image);
        x += image.width() + 24;
    }
    // Painting has to end before the image is passed on.
    painter.end();
    return new Picture(sheet);
}

QWidget *alert()
{
    auto host = std::make_unique<ModelHost>();
    RootView view(host->model(), host->appearance());
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    view.resize(1280, 840);
    QApplication::processEvents();
    QImage image = view.grab().toImage();
    // The dialog is a window of its own and would not appear in a grab of the view, so it is
    // grabbed separately and painted on top.
    std::unique_ptr<QDialog> dialog(AlertPresenter::makeDialog(
        QStringLiteral(
            "The history folder could not be read: <b>~/.local/share/Vellumark/History</b> is not a "
            "folder."),
        nullptr));
    dialog->setAttribute(Qt::WA_DontShowOnScreen);
    dialog->show();
    dialog->adjustSize();
    QApplication::processEvents();
    const QImage box = dialog->grab().toImage();
    QPainter painter(&image);
    // The shade goes on before the box, so only the view behind it is darkened.
    painter.fillRect(image.rect(), QColor(0, 0, 0, 40));
    // Centred across and 140 pixels from the top: a box 420 wide in a view 1280 wide starts at
    // 430.
    const QPoint at((image.width() - box.width()) / 2, 140);
    painter.setPen(Palette::color(ColorRole::line));
    painter.drawImage(at, box);
    // drawRect() with a thin pen covers one pixel more than the width and height given. For a box
    // covering x 430 to 849, the adjusted rectangle draws its sides at 429 and 850, just outside
    // the box.
    painter.drawRect(QRect(at, box.size()).adjusted(-1, -1, 0, 0));
    painter.end();
    return new Picture(image);
}

// The button a person presses: a rail item, or a segment of a screen.
void press(QWidget &host, const QString &name)
{
    if (auto *button = host.findChild<QAbstractButton *>(name))
        button->click();
}

// The window after a person went to `section` with the rail (and then, maybe, did more there).
Shot section(WorkspaceSection section, const QString &then = {})
{
    // Only the part after the last dot is added to the name, so models.category.videos ends it
    // with -videos.
    const QString name =
        QStringLiteral("root-") + rawValue(section) +
        (then.isEmpty() ? QString() : QStringLiteral("-") + then.section(QLatin1Char('.'), -1));
    return {name,
            {1280, 840},
            [] { return root(); },
            0,
            Placement::window,
            [section, then](QWidget &host) {
                press(host, QStringLiteral("rail.item.") + rawValue(section));
                // The screen just opened is laid out before the second button is looked for and
                // pressed.
                settleLayouts();
                if (!then.isEmpty())
                    press(host, then);
            }};
}

const ShotGroup group(QStringLiteral("shell"), [] {
    std::vector<Shot> shots{
        {"settings-about", {520, 420}, [] { return settings(SettingsWindow::Tab::about); }},
        {"settings-appearance", {520, 420}, [] { return settings(SettingsWindow::Tab::appearance); }},
        {"settings-video-models", {520, 420}, [] { return settings(SettingsWindow::Tab::videoModels); }},
        {"settings-token-failure", {520, 420}, settingsWithToken},
        {"settings-keyring-unavailable", {520, 420}, settingsWithoutKeyring},
        {"menus", {}, menus},
        {"root-placeholder", {1280, 840}, [] { return root(); }, 0, Placement::window},
        {"root-watch-bar", {1280, 840}, [] { return root(rendering); }, 0, Placement::window},
        {"root-render-stopped",
         {1280, 840},
         [] {
             return root([](ModelHost &, RootView &view) {
                 view.stoppedBar()->showStopped(WorkspaceSection::studio);
             });
         },
         0,
         Placement::window},
        {"root-hover-label",
         {1280, 840},
         [] {
             return root([](ModelHost &, RootView &view) {
                 // No pointer moves in a shot, so the hover is reported by hand; the 700 ms settle
                 // time leaves the label time to appear.
                 view.rail()->hoverChanged(true, WorkspaceSection::fast);
             });
         },
         700,
         Placement::window},
        {"root-alert", {}, alert},
    };
    // Names and clicks both come from the section's raw value, so a section added to the list gets
    // its picture here, provided its rail button follows the same naming.
    for (WorkspaceSection each : allWorkspaceSections())
        if (each != WorkspaceSection::studio)
            shots.push_back(section(each));
    shots.push_back(section(WorkspaceSection::models, QStringLiteral("models.category.videos")));
    return shots;
});

} // namespace

} // namespace vm::screenshots
