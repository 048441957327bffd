/*
 * Checks the file panels of QtFileDialogs: their filter texts, the folder each opens in, and the
 * focus they hand back. The filter test only compares strings. The other two open real modal
 * panels, and since openFile and saveFile return only once a panel closes, a PanelUser built
 * before the call answers from a timer inside the panel's own event loop. One QtFileDialogs serves
 * a whole test, so what an earlier panel remembered decides where a later one starts.
 */
#include "design/QtFileDialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <functional>

using namespace vm;

namespace {

TEST(QtFileDialogsTest, OffersOneFilterPerKindAndOneForAllOfThem)
{
    // A single kind gets no "All supported files" entry, as it would only repeat the one filter.
    EXPECT_EQ(nameFilters({FileKind::png}), QStringList{"PNG image (*.png)"});
    // With several kinds the combined filter comes first and joins their patterns in the order the
    // kinds were passed.
    EXPECT_EQ(
        nameFilters({FileKind::png, FileKind::jpeg, FileKind::heic, FileKind::webp}),
        (QStringList{"All supported files (*.png *.jpg *.jpeg *.heic *.heif *.webp)", "PNG image (*.png)",
                     "JPEG image (*.jpg *.jpeg)", "HEIC image (*.heic *.heif)", "WebP image (*.webp)"}));
    EXPECT_EQ(nameFilters({FileKind::mpeg4, FileKind::quickTime}),
              (QStringList{"All supported files (*.mp4 *.m4v *.mov)", "MPEG-4 movie (*.mp4 *.m4v)",
                           "QuickTime movie (*.mov)"}));
}

} // namespace

namespace {

// A person at the next file panel: notes the folder it opened in, then picks `pick` or cancels.
class PanelUser {
public:
    // The timer starts here, before any panel exists, and keeps ticking until one shows up. An
    // object made after the dialog call would be too late, because that call blocks.
    explicit PanelUser(std::optional<QString> pick) : m_pick(std::move(pick))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { answer(); });
        m_timer.start();
    }
    // Stays a null string if no panel was answered, so a comparison with a real folder then fails.
    QString openedIn;

private:
    void answer()
    {
        // The cast gives null both when nothing modal is open and when the modal widget is
        // something else; the next tick, 5 ms later, tries again.
        auto *panel = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!panel)
            return;
        // Stopped before the panel is closed, so that no later tick answers a second panel.
        m_timer.stop();
        openedIn = panel->directory().absolutePath();
        if (!m_pick) {
            panel->reject();
            return;
        }
        panel->selectFile(*m_pick);
        static_cast<QDialog *>(panel)->accept(); // public on QDialog; the panel's override runs
    }

    std::optional<QString> m_pick;
    QTimer m_timer;
};

} // namespace

TEST(QtFileDialogsTest, PanelsStartInTheDesktopFolderOfTheirKindThenWhereTheUserLastWent)
{
    QTemporaryDir root;
    const QDir home(root.path());
    for (const char *folder : {"Pictures", "Videos", "elsewhere", "films"})
        ASSERT_TRUE(home.mkpath(QString::fromLatin1(folder)));
    const QString picked = home.filePath("elsewhere/cat.png");
    const QString film = home.filePath("films/sea.mp4");
    for (const QString &path : {picked, film}) {
        // The files must exist, since a panel for opening files does not accept a missing name.
        // Each is closed when its QFile goes out of scope.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // No Documents folder: panels for other files start at home.
    QtFileDialogs dialogs(nullptr, StartFolders({home.filePath("Pictures"), home.filePath("Videos"),
                                                 home.filePath("Documents"), home.path()}));

    // One panel in the sequence. `pick` is both the answer given and the result expected, with
    // nullopt standing for a cancel.
    struct Step {
        const char *what;
        std::function<std::optional<QString>(QtFileDialogs &)> open;
        std::optional<QString> pick;
        QString startsIn;
    };
    // The order matters. Picking elsewhere/cat.png moves the later image export to "elsewhere" but
    // leaves videos and JSON where they were. The cancelled first video teaches nothing, so the
    // second still starts in Videos; picking films/sea.mp4 there sends the third to "films".
    const std::vector<Step> steps{
        {"first image",
         [](QtFileDialogs &d) {
             return d.openFile({FileKind::png, FileKind::jpeg});
         },
         picked, home.filePath("Pictures")},
        {"first video",
         [](QtFileDialogs &d) {
             return d.openFile({FileKind::mpeg4, FileKind::quickTime});
         },
         std::nullopt, home.filePath("Videos")},
        {"image export", [](QtFileDialogs &d) { return d.saveFile({FileKind::png}, "Generation.png"); },
         std::nullopt, home.filePath("elsewhere")},
        {"brand kit", [](QtFileDialogs &d) { return d.saveFile({FileKind::json}, "Brand.json"); },
         std::nullopt, home.path()},
        {"second video",
         [](QtFileDialogs &d) {
             return d.openFile({FileKind::mpeg4, FileKind::quickTime});
         },
         film, home.filePath("Videos")},
        {"third video", [](QtFileDialogs &d) { return d.openFile({FileKind::mpeg4}); }, std::nullopt,
         home.filePath("films")},
    };
    for (const Step &step : steps) {
        PanelUser user(step.pick);
        const std::optional<QString> chosen = step.open(dialogs);
        EXPECT_EQ(user.openedIn, step.startsIn) << step.what;
        EXPECT_EQ(chosen, step.pick) << step.what;
    }
}

// A keyboard user who answered a panel goes on typing where they were: the window the panel was
// opened over is active again and its control has the focus back, whether the panel was
// accepted or cancelled (with no window manager to hand it back, nothing else does).
TEST(QtFileDialogsTest, TheWindowUnderAPanelHasTheKeyboardBackOnceThePanelCloses)
{
    QTemporaryDir root;
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *field = new QLineEdit(&window);
    layout->addWidget(field);
    // A second field gives the focus another place to land, so finding it on the first one means
    // something.
    layout->addWidget(new QLineEdit(&window));
    window.show();
    window.activateWindow();
    // A widget has focus only while its window is active, so the checks below need this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());

    QtFileDialogs dialogs(&window, StartFolders({root.path(), root.path(), root.path(), root.path()}));
    for (const std::optional<QString> &pick :
         {std::optional<QString>(root.filePath("out.png")), std::optional<QString>()}) {
        PanelUser user(pick);
        EXPECT_EQ(dialogs.saveFile({FileKind::png}, "Generation.png"), pick);
        // Activation arrives through the event loop, after saveFile has returned, hence the wait.
        // The focus is read afterwards because focusWidget reports on the active window.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 5000))
            << (pick ? "accepted" : "cancelled");
        EXPECT_EQ(QApplication::focusWidget(), field) << (pick ? "accepted" : "cancelled");
    }
}
