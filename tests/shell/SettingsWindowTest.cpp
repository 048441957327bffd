// The Settings window: its tabs and texts, the hub token rows over the keyring, the library
// folder, and the appearance picker.

#include "ShellTestSupport.h"

#include "platform/SecretStore.h"
#include "shell/SettingsWindow.h"
#include "shell/TokenRow.h"
#include "video/VideoModelLibrary.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

using namespace vm;
using namespace vm::test;

namespace {

// The session with the application's own video library over an in-memory keyring.
struct SettingsRig {
    // Members are destroyed in reverse order, so the window goes first, then the session it refers
    // to, and the folder behind the paths last. The next member also reads this one when it is
    // initialised.
    QTemporaryDir root;
    Paths paths = Paths::underRoot(root.path());
    // The rig keeps its own share of the keyring and the chooser, so a test can still read tokens,
    // queue failures and queue answers once the session holds them too.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<ScriptedFileDialogs> dialogs = std::make_shared<ScriptedFileDialogs>();
    std::unique_ptr<Session> model;
    std::unique_ptr<SettingsWindow> window;

    SettingsRig()
    {
        Session::Dependencies dependencies;
        dependencies.paths = paths;
        dependencies.engine = std::make_shared<FakeImageEngine>();
        dependencies.secrets = secrets;
        // The window below gets this same chooser, so one queue of answers serves both.
        dependencies.fileDialogs = dialogs;
        dependencies.qwen = std::make_unique<FakePeer>();
        dependencies.fast = std::make_unique<FakePeer>();
        auto store = std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths));
        model = std::make_unique<Session>(store, machine(16), std::move(dependencies));
        window = std::make_unique<SettingsWindow>(*model, AppearancePreference::shared(), dialogs);
        window->show();
    }

    // Requires a session that has a video library, since the pointer is dereferenced directly.
    VideoModelLibrary &library() { return *model->videoModelLibrary(); }
    // Looks the widget up anew at each call, by type and object name, so the accessors below still
    // work after a test replaces the window. The result is null when no child matches both.
    template <typename T> T *find(const char *name)
    {
        return window->findChild<T *>(QString::fromLatin1(name));
    }
    QLineEdit *field() { return find<QLineEdit>("settings.token"); }
    QPushButton *save() { return find<QPushButton>("settings.token.save"); }
    QPushButton *remove() { return find<QPushButton>("settings.token.remove"); }
    QLabel *status() { return find<QLabel>("settings.token.status"); }
    QLabel *failure() { return find<QLabel>("settings.token.failure"); }
    // Asks the keyring itself and not the library's flag. The call yields a result wrapped around
    // an optional, so a failed read and an absent token both come back as nullopt.
    std::optional<QString> storedToken()
    {
        auto value = secrets->get(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount);
        return value ? *value : std::nullopt;
    }
};

// The word "locked" is the message that the failing-keyring test queues, so the two have to change
// together.
const QString keyringFailure = QStringLiteral(
    "Could not save the Hugging Face token in the keyring: locked. The token is kept until you quit.");

} // namespace

TEST(TokenRow, TheRowsOfStoredKeptForTheSessionAndStatus)
{
    const TokenSaveStatus failed = TokenSaveStatus::failure(QStringLiteral("nope"));
    const QString inSession =
        QStringLiteral("The token saved last is kept only until you quit: the keyring could not save it.");
    struct Case {
        bool stored;
        bool keptForSession;
        std::optional<TokenSaveStatus> status;
        TokenRow row;
    };
    // Whether a token is stored decides the placeholder and the flag; a success status turns
    // "Token stored" into "Saved" only when one is stored. In the last value a failure's own
    // message outranks the session sentence: kept for the session and failed gives "nope".
    const std::vector<Case> cases{
        {false, false, std::nullopt, {"hf_…", std::nullopt, false, std::nullopt}},
        {false, false, TokenSaveStatus::success(), {"hf_…", std::nullopt, false, std::nullopt}},
        {false, false, failed, {"hf_…", std::nullopt, false, QStringLiteral("nope")}},
        {false, true, std::nullopt, {"hf_…", std::nullopt, false, inSession}},
        {false, true, failed, {"hf_…", std::nullopt, false, QStringLiteral("nope")}},
        {true,
         false,
         TokenSaveStatus::success(),
         {"Token saved in the keyring", QStringLiteral("Saved"), true, std::nullopt}},
        {true,
         false,
         std::nullopt,
         {"Token saved in the keyring", QStringLiteral("Token stored"), true, std::nullopt}},
        {true,
         true,
         std::nullopt,
         {"Token saved in the keyring", QStringLiteral("Token stored"), true, inSession}},
        {true,
         false,
         failed,
         {"Token saved in the keyring", QStringLiteral("Token stored"), true, QStringLiteral("nope")}},
    };
    // EXPECT lets the loop go on after a wrong row, and the printed index, counted from 0, tells
    // which one it was.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(tokenRow(cases[i].stored, cases[i].keptForSession, cases[i].status), cases[i].row)
            << "case " << i;
    // Null, spaces and line breaks all count as blank, while spaces around a real token do not
    // prevent a save.
    for (const QString &blank : {QString(), QStringLiteral("   "), QStringLiteral(" \n\t\r\n ")})
        EXPECT_FALSE(canSaveToken(blank));
    EXPECT_TRUE(canSaveToken(QStringLiteral(" hf_x ")));
}

TEST(SettingsWindow, IsFixedAtItsSizeWithTheThreeTabsAndTheirTexts)
{
    SettingsRig s;
    EXPECT_EQ(s.window->size(), QSize(520, 420));
    // Equal limits are what makes the window fixed; the size check alone would also pass for a
    // resizable window that opens at 520 by 420.
    EXPECT_EQ(s.window->minimumSize(), s.window->maximumSize());
    QTabWidget *tabs = s.window->tabs();
    // Stops on a wrong count, because the checks by index below rely on there being three tabs.
    ASSERT_EQ(tabs->count(), 3);
    EXPECT_EQ(tabs->tabText(0), "About");
    EXPECT_EQ(tabs->tabText(1), "Appearance");
    EXPECT_EQ(tabs->tabText(2), "Video Models");
    // The tab data holds the symbol's name, which lets the test tell which icon was asked for
    // without comparing pixels.
    EXPECT_EQ(tabs->tabBar()->tabData(0).toString(), "info.circle");
    EXPECT_EQ(tabs->tabBar()->tabData(1).toString(), "circle.lefthalf.filled");
    EXPECT_EQ(tabs->tabBar()->tabData(2).toString(), "film");
    EXPECT_FALSE(tabs->tabIcon(0).isNull());

    EXPECT_EQ(s.find<QLabel>("settings.about.name")->text(), "Vellumark");
    EXPECT_EQ(s.find<QLabel>("settings.about.purpose")->text(),
              "Private, local image and video generation on this computer.");
    EXPECT_EQ(s.find<QLabel>("settings.about.licenses")->text(),
              "Model weights and generated images remain subject to their own licenses.");
    EXPECT_EQ(s.find<QLabel>("settings.about.icon")->property("symbol").toString(), "wand.and.stars");
    EXPECT_TRUE(SettingsWindow::licenceText().contains("Material Design Icons"));
    EXPECT_EQ(
        s.find<QLabel>("settings.appearance.note")->text(),
        "Light mode uses the same instrument layout with paper-and-ink colors. System follows the desktop.");
    QComboBox *picker = s.find<QComboBox>("settings.appearance.picker");
    ASSERT_EQ(picker->count(), 3);
    // The order matters to the picker test below, which chooses Dark as index 2 and expects Light
    // at index 1.
    EXPECT_EQ(picker->itemText(0), "System");
    EXPECT_EQ(picker->itemText(1), "Light");
    EXPECT_EQ(picker->itemText(2), "Dark");
    EXPECT_EQ(s.find<QLabel>("settings.hub.title")->text(), "Hugging Face");
    EXPECT_EQ(s.save()->text(), "Save in Keyring");
    EXPECT_EQ(
        s.find<QLabel>("settings.token.note")->text(),
        "Used only for authenticated Hugging Face downloads. The token is never stored in app preferences or "
        "logs.");
    EXPECT_EQ(s.find<QLabel>("settings.storage.title")->text(), "Model storage");
    EXPECT_EQ(s.find<QPushButton>("settings.storage.choose")->text(), "Choose Library Folder…");
    // Covers the labels of all tabs, hidden ones included. With Qt's default automatic format, a
    // folder name or an error message that looks like markup would be rendered and not shown as
    // written.
    for (QLabel *label : s.window->findChildren<QLabel *>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
}

TEST(SettingsWindow, SavingATrimmedTokenShowsSavedAndRemoveAndRemovingHidesThem)
{
    SettingsRig s;
    // A widget on a tab that is not in front reports itself as not visible, so the visibility
    // checks below need this tab showing.
    s.window->showTab(SettingsWindow::Tab::videoModels);
    EXPECT_EQ(s.field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(s.field()->placeholderText(), "hf_…");
    EXPECT_FALSE(s.save()->isEnabled());
    QTest::keyClicks(s.field(), QStringLiteral("   "));
    EXPECT_FALSE(s.save()->isEnabled());
    s.field()->clear();
    // Typed with a space at each end: of these 11 characters the keyring must end up with the 9 of
    // "hf_secret".
    QTest::keyClicks(s.field(), QStringLiteral(" hf_secret "));
    // A disabled button ignores clicks, so going on would only end in a wait that runs out.
    ASSERT_TRUE(s.save()->isEnabled());
    QTest::keyClick(s.field(), Qt::Key_Return); // Return does nothing
    // A save, had Return started one, would still be on its way to the keyring.
    ASSERT_TRUE(waitUntilWorkHasEnded());
    EXPECT_FALSE(s.storedToken());
    EXPECT_FALSE(s.library().tokenStored());

    QTest::mouseClick(s.save(), Qt::LeftButton);
    // The save finishes some time after the click. Waiting for the flag and the emptied field
    // together keeps the checks from running between the two changes.
    ASSERT_TRUE(waitUntil([&] { return s.library().tokenStored() && s.field()->text().isEmpty(); }));
    drainEvents();
    EXPECT_EQ(s.storedToken(), "hf_secret");
    EXPECT_EQ(s.field()->placeholderText(), "Token saved in the keyring");
    EXPECT_TRUE(s.status()->isVisible());
    EXPECT_EQ(s.status()->text(), "Saved");
    EXPECT_TRUE(s.remove()->isVisible());
    EXPECT_FALSE(s.failure()->isVisible());

    // Removal concerns the stored token and not the field, so this text must still be there at the
    // end.
    QTest::keyClicks(s.field(), QStringLiteral("left over"));
    QTest::mouseClick(s.remove(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !s.library().tokenStored(); }));
    drainEvents();
    EXPECT_FALSE(s.storedToken());
    EXPECT_FALSE(s.status()->isVisible());
    EXPECT_FALSE(s.remove()->isVisible());
    EXPECT_EQ(s.field()->placeholderText(), "hf_…");
    EXPECT_EQ(s.field()->text(), "left over");
}

TEST(SettingsWindow, AFailingKeyringKeepsTheStoredTokenAndTheTypedTextAndShowsTheSentence)
{
    SettingsRig s;
    // Goes past the library, whose own flag therefore has to be refreshed by the save further
    // down.
    ASSERT_TRUE(s.secrets->set(VideoModelLibrary::tokenService, VideoModelLibrary::tokenAccount, "hf_old"));
    // A window opened after an earlier run's save reads "Token stored", not "Saved".
    s.window = std::make_unique<SettingsWindow>(*s.model, AppearancePreference::shared(), s.dialogs);
    s.window->showTab(SettingsWindow::Tab::videoModels);
    // The rig's constructor showed only the window it made; the replacement needs its own call, or
    // the visibility checks would fail.
    s.window->show();
    s.library().saveToken(QStringLiteral("hf_old")); // refreshes tokenStored from the keyring
    ASSERT_TRUE(waitUntil([&] { return s.library().tokenStored(); }));
    drainEvents();
    // That save went to the library and not through the button, so the row reads as the table has
    // it for a stored token without a status.
    EXPECT_EQ(s.status()->text(), "Token stored");

    // Only one call fails, so the later read in storedToken works again and can prove that
    // "hf_old" is still there.
    s.secrets->failNextCalls({SecretStoreError::Kind::failed, QStringLiteral("locked")}, 1);
    QTest::keyClicks(s.field(), QStringLiteral("hf_new"));
    QTest::mouseClick(s.save(), Qt::LeftButton);
    // The window has no status until its own save has an outcome, so a value here marks the end of
    // the failed attempt.
    ASSERT_TRUE(waitUntil([&] { return s.window->tokenStatus().has_value(); }));
    EXPECT_TRUE(s.failure()->isVisible());
    EXPECT_EQ(s.failure()->text(), keyringFailure);
    EXPECT_EQ(s.storedToken(), "hf_old");
    EXPECT_TRUE(s.library().tokenStored());
    // With the text kept, the user can try again without entering the token a second time.
    EXPECT_EQ(s.field()->text(), "hf_new");
    EXPECT_EQ(s.status()->text(), "Token stored");
    EXPECT_TRUE(s.remove()->isVisible());
}

TEST(SettingsWindow, TheStorageRowFollowsTheLibraryFolderAndACancelledChooserChangesNothing)
{
    SettingsRig s;
    auto *path = s.find<QLabel>("settings.storage.path");
    auto *choose = s.find<QPushButton>("settings.storage.choose");
    const std::optional<QUrl> before = s.library().rootURL();
    // Accepts either start: the folder's local path if one is set, otherwise the sentence.
    EXPECT_EQ(path->text(), before ? before->toLocalFile() : QStringLiteral("No model library selected"));
    EXPECT_TRUE(path->textInteractionFlags() & Qt::TextSelectableByMouse);

    // Stands for a cancelled chooser, and has to be queued before the click that asks for it.
    s.dialogs->answers.push_back(std::nullopt);
    QTest::mouseClick(choose, Qt::LeftButton);
    EXPECT_EQ(s.library().rootURL(), before);
    // An emptied queue shows that the chooser was really asked; a button that did nothing would
    // pass the check above as well.
    EXPECT_TRUE(s.dialogs->answers.empty());

    const QString folder = s.root.filePath("Library");
    s.dialogs->answers.push_back(folder);
    QTest::mouseClick(choose, Qt::LeftButton);
    // An unset folder compares unequal to the URL, so the wait also works when no library was
    // chosen before.
    ASSERT_TRUE(waitUntil([&] { return s.library().rootURL() == QUrl::fromLocalFile(folder); }));
    EXPECT_EQ(path->text(), folder);
}

TEST(SettingsWindow, ThePickerAndTheMenuShareTheStoredAppearance)
{
    SettingsRig s;
    AppearancePreference &preference = AppearancePreference::shared();
    // The preference is shared by the whole process, so its mode is noted here and put back at the
    // end. Only EXPECT checks lie between, so a failed one does not skip the restore.
    const AppAppearance before = preference.mode();
    QComboBox *picker = s.find<QComboBox>("settings.appearance.picker");
    picker->setCurrentIndex(2);
    // Qt sends activated for a user's choice and not for setCurrentIndex, so the test emits it to
    // play the user.
    emit picker->activated(2);
    EXPECT_EQ(preference.mode(), AppAppearance::dark);
    EXPECT_EQ(AppearanceController::shared().scheme(), ColorScheme::dark);
    // Now the other way round: a change made outside the window must move the picker.
    preference.setMode(AppAppearance::light);
    EXPECT_EQ(picker->currentIndex(), 1);
    preference.setMode(before);
}
