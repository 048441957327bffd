/*
 * Drives a shown BrandKitView with simulated keys, clicks and clipboard text, then checks what
 * reaches the settings, the preview, the clipboard, the export file and the studio. An edit is
 * stored at once while the preview catches up later, so the tests read settings directly and wait
 * for preview texts with the QTRY macros. Each test builds its own model and view; all but one do
 * so through BrandRig, which also finds child widgets by their object names.
 */
#include "screens/brand-kit/BrandKitView.h"

#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/TextViews.h"
#include "platform/Settings.h"
#include "screens/brand-kit/BrandParameterColumn.h"
#include "screens/brand-kit/BrandPreviewPane.h"
#include "screens/brand-kit/BrandWidgets.h"
#include "tests/workspace/WorkspaceTestSupport.h"
#include "workspace/StudioModel.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <QTextEdit>

#include <functional>

namespace vm {
namespace {

// Owns a model and a view shown on it. The view is declared after the rig, so it is destroyed
// first, while the model it refers to still exists. The callback captures this, so a BrandRig has
// to stay where it was constructed.
struct BrandRig {
    test::ModelRig rig;
    std::unique_ptr<BrandKitView> view;

    BrandRig()
    {
        view = std::make_unique<BrandKitView>(rig.model->sessionModel(), [this](const QString &prompt) {
            rig.model->studio().setPrompt(prompt);
        });
        view->resize(1200, 800);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // Looks up a descendant by type and object name and gives null when none matches both, so
    // renaming an object in the view breaks the tests that use its name.
    template <typename T> T *find(const QString &name) const { return view->findChild<T *>(name); }
    QString subtitle() const { return find<ConsoleTitle>("brandKit.title")->subtitleView()->text(); }
};

TEST(BrandKitView, FreshInstallShowsTheDefaultsAndEditsAreStoredKeystrokeByKeystroke)
{
    BrandRig b;
    EXPECT_EQ(b.subtitle(), "My Brand");
    auto *heading = b.find<QComboBox>("brandKit.field.brand.headingFont");
    auto *body = b.find<QComboBox>("brandKit.field.brand.bodyFont");
    EXPECT_EQ(heading->currentText(), "Inter Display");
    EXPECT_EQ(body->currentText(), "Inter");
    EXPECT_EQ(b.find<Readout>("brandKit.preview.bodyFont")->text(), "Inter");
    EXPECT_TRUE(b.find<QLabel>("brandKit.preview.directionText")->text().endsWith("accent #5FE0B7."));

    auto *name = b.find<QLineEdit>("brandKit.field.brand.name");
    // The default name is selected first, so the typed text replaces it instead of being added to
    // it.
    name->selectAll();
    QTest::keyClicks(name, "AC/DC");
    EXPECT_EQ(b.subtitle(), "AC/DC");
    EXPECT_EQ(b.rig.model->sessionModel().settings().value("brand.name").toString(), "AC/DC");

    auto *primary = b.find<QLineEdit>("brandKit.field.brand.primary");
    auto *swatch = b.find<brandkit::Swatch>("brandKit.swatch.brand.primary");
    EXPECT_EQ(swatch->color(), QColor(0x72, 0x57, 0xF5));
    QTest::keyClick(primary, Qt::Key_End);
    QTest::keyClick(primary, Qt::Key_Backspace);
    // Removing the last digit of #7257F5 leaves five digits, which is no valid colour. The text is
    // stored as typed all the same, and the swatch falls back to grey.
    EXPECT_EQ(b.rig.model->sessionModel().settings().value("brand.primary").toString(), "#7257F");
    EXPECT_EQ(swatch->color(), brandGray());
    // The preview follows on the next frame.
    QTRY_COMPARE(b.find<Readout>("brandKit.preview.palette.0")->text(), QString("#7257F"));

    body->setCurrentIndex(3);
    // setCurrentIndex does not emit activated, which QComboBox reserves for a choice by the user,
    // so the test emits it to imitate one.
    emit body->activated(3);
    EXPECT_EQ(b.rig.model->sessionModel().settings().value("brand.bodyFont").toString(), "DejaVu Serif");
    QTRY_COMPARE(b.find<Readout>("brandKit.preview.bodyFont")->text(), QString("DejaVu Serif"));
}

// Every font offered draws in its own face on this computer: no name of another platform's
// fonts, which would fall back to some other face in the preview and in the user's designs.
TEST(BrandKitView, ThePickersOfferOnlyFontsThisComputerHas)
{
    BrandRig b;
    for (const char *name : {"brandKit.field.brand.headingFont", "brandKit.field.brand.bodyFont"}) {
        auto *picker = b.find<QComboBox>(name);
        ASSERT_EQ(picker->count(), int(brandFonts().size())) << name;
        for (int i = 0; i < picker->count(); ++i)
            EXPECT_TRUE(QFontDatabase::hasFamily(picker->itemText(i)))
                << name << " " << picker->itemText(i).toStdString();
    }
}

// A kit stored on another computer names a font this list lacks: it loads as stored (the
// picker chooses nothing, the preview and the export keep the name) until the user picks one.
TEST(BrandKitView, AStoredFontOutsideTheListIsKeptAsItIs)
{
    test::ModelRig rig;
    // The value has to be stored before the view is built, because this test is about what the
    // view does when it loads. BrandRig would build the view too early.
    rig.model->sessionModel().settings().setValue(QStringLiteral("brand.headingFont"),
                                                  QStringLiteral("SF Pro Rounded"));
    BrandKitView view(rig.model->sessionModel(),
                      [&](const QString &prompt) { rig.model->studio().setPrompt(prompt); });
    view.resize(1200, 800);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    auto *heading = view.findChild<QComboBox *>("brandKit.field.brand.headingFont");
    EXPECT_EQ(heading->currentIndex(), -1);
    QTRY_COMPARE(view.findChild<Readout *>("brandKit.preview.headingFont")->text(),
                 QString("SF Pro Rounded"));
    EXPECT_EQ(rig.model->sessionModel().settings().value("brand.headingFont").toString(), "SF Pro Rounded");
    // The export is made from a new BrandKit on the same settings, so it shows what was stored and
    // not what the view holds.
    const QJsonObject exported =
        QJsonDocument::fromJson(brandKitJSON(BrandKit(rig.model->sessionModel().settings()).values()))
            .object();
    EXPECT_EQ(exported["typography"].toObject()["heading"].toString(), "SF Pro Rounded");
}

TEST(BrandKitView, TheKeystrokesOfAFrameRedrawThePreviewOnceAfterThem)
{
    BrandRig b;
    auto *positioning = b.find<QTextEdit>("brandKit.field.brand.positioning");
    auto *direction = b.find<QLabel>("brandKit.preview.directionText");
    const int before = b.view->previewUpdates();
    QTest::keyClick(positioning, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(positioning, " Twenty keys at once.");
    // These two checks have to come before QTRY_VERIFY, which runs the event loop and so lets the
    // pending update happen. The 21 typed characters then cost one update, not 21.
    EXPECT_EQ(b.view->previewUpdates(), before) << "no keystroke lays out the preview";
    EXPECT_FALSE(direction->text().contains("Twenty keys at once."));
    QTRY_VERIFY(direction->text().contains("Twenty keys at once."));
    EXPECT_EQ(b.view->previewUpdates(), before + 1);
}

TEST(BrandKitView, APastedMegabyteIsCutToTheFieldsLimitAndTheCountSaysSo)
{
    BrandRig b;
    const QString megabyte(1 << 20, QChar(u'x'));
    struct Case {
        const char *field;
        BrandSetting setting;
    };
    // The two fields use different editors, a text area and a line edit, so cutting a paste is
    // checked for both.
    for (const Case &c : {Case{"brandKit.field.brand.positioning", BrandSetting::positioning},
                          Case{"brandKit.field.brand.name", BrandSetting::brandName}}) {
        SCOPED_TRACE(c.field);
        auto *editor = b.find<QWidget>(c.field);
        ASSERT_NE(editor, nullptr);
        editor->setFocus();
        QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
        QGuiApplication::clipboard()->setText(megabyte);
        QTest::keyClick(editor, Qt::Key_V, Qt::ControlModifier);
        const int limit = maximumLength(c.setting);
        EXPECT_EQ(b.view->kit().value(c.setting), QString(limit, QChar(u'x')));
        auto *count = b.find<Readout>(QStringLiteral("brandKit.count.") + settingsKey(c.setting));
        EXPECT_TRUE(count->isVisible());
        // arg replaces both places of %1 with the limit, so positioning expects 1000 / 1000.
        EXPECT_EQ(count->text(), QStringLiteral("%1 / %1").arg(limit));
        EXPECT_EQ(count->role(), ColorRole::amber);
    }
    // An area always shows its count; a line only near its limit.
    b.view->kit().setValue(BrandSetting::positioning, "short");
    // Setting the kit directly, without typing, must update the counts as well; the five letters
    // of short give 5 / 1000.
    b.view->kit().setValue(BrandSetting::brandName, "short");
    EXPECT_EQ(b.find<Readout>("brandKit.count.brand.positioning")->text(), "5 / 1000");
    EXPECT_TRUE(b.find<Readout>("brandKit.count.brand.positioning")->isVisible());
    EXPECT_FALSE(b.find<Readout>("brandKit.count.brand.name")->isVisible());
}

TEST(BrandKitView, LongLinesEndAtAWordAndAreasGrowWithTheirText)
{
    BrandRig b;
    const QString tagline = "Small batches, roasted slowly, for mornings that deserve a little more care";
    b.view->kit().setValue(BrandSetting::tagline, tagline);
    auto *field = b.find<brandkit::ElidingLineEdit>("brandKit.field.brand.tagline");
    ASSERT_NE(field, nullptr);
    const QString shown = field->displayedText();
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // Without the ellipsis the shown text has to be a prefix of the tagline, and the next
    // character in the tagline tells where the cut fell. With Small batches kept, 13 characters,
    // tagline[13] is the comma.
    const QString kept = shown.chopped(1);
    EXPECT_TRUE(tagline.startsWith(kept));
    EXPECT_TRUE(tagline[kept.size()] == ' ' || tagline[kept.size()] == ',') << "cut between words";
    EXPECT_EQ(field->toolTip(), tagline);

    auto *area = b.find<QTextEdit>("brandKit.field.brand.positioning");
    auto *well = area->parentWidget();
    // Expected heights of the frame around the editor: 66 is the minimum, 220 the maximum, and six
    // lines must fall strictly between. The text goes from short to long, so the area is seen
    // growing and then stopping.
    const std::pair<int, std::function<bool(int)>> lines[] = {
        {1, [](int height) { return height == 66; }},
        {6, [](int height) { return height > 66 && height < 220; }},
        {80, [](int height) { return height == 220; }},
    };
    for (const auto &[count, fits] : lines) {
        QStringList text;
        for (int i = 0; i < count; ++i)
            text << QStringLiteral("line %1").arg(i);
        b.view->kit().setValue(BrandSetting::positioning, text.join('\n'));
        QTRY_VERIFY2(fits(well->height()), qPrintable(QString::number(well->height())));
    }
}

TEST(BrandKitView, TheBannersDiscIsNotCutByTheTopOfTheCanvas)
{
    BrandRig b;
    brandkit::BrandHeroPreview *hero = b.view->preview()->hero();
    auto *canvas = b.view->preview()->findChild<QScrollArea *>()->widget();
    // discRect is relative to the hero, so its top is added to the hero's position in the canvas.
    // A hero at y 40 with a disc starting at -30 would give 10, which still lies inside.
    const qreal top = hero->mapTo(canvas, QPoint(0, 0)).y() + brandkit::BrandHeroPreview::discRect().top();
    EXPECT_GE(top, 0);
}

TEST(BrandKitView, CopyPutsTheGenerationPromptOnTheClipboardForAMoment)
{
    BrandRig b;
    b.view->setCopiedDuration(50);
    QTest::mouseClick(b.find<QWidget>("brandKit.copy"), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), generationPrompt(BrandKitValues::defaults()));
    EXPECT_TRUE(b.view->didCopy());
    EXPECT_TRUE(b.find<QWidget>("brandKit.copied")->isVisible());
    EXPECT_FALSE(b.find<QWidget>("brandKit.copy")->isVisible());
    ASSERT_TRUE(test::waitUntil([&] { return !b.view->didCopy(); }));
    EXPECT_TRUE(b.find<QWidget>("brandKit.copy")->isVisible());
}

TEST(BrandKitView, ExportWritesTheDocumentUnderASafeNameAndReportsAFailedWrite)
{
    BrandRig b;
    b.view->kit().setValue(BrandSetting::brandName, "AC/DC");
    const QString target = b.rig.root.filePath("kit.json");
    // The rig's dialogs take their replies from answers and record the requests in asked, so no
    // real file dialog is needed.
    b.rig.dialogs->answers = {target};
    QTest::mouseClick(b.find<QWidget>("brandKit.export"), Qt::LeftButton);
    ASSERT_EQ(b.rig.dialogs->asked.size(), 1u);
    // The slash of AC/DC would separate folders in a path, so the proposed file name has a hyphen
    // in its place.
    EXPECT_EQ(b.rig.dialogs->asked[0].proposedName, "AC-DC-brand-kit.json");
    EXPECT_EQ(b.rig.dialogs->asked[0].kinds, QList<FileKind>{FileKind::json});
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), brandKitJSON(b.view->kit().values()));
    EXPECT_FALSE(b.rig.model->sessionModel().isPresentingError());

    // Cancelled: nothing happens.
    b.rig.dialogs->answers = {std::nullopt};
    QTest::mouseClick(b.find<QWidget>("brandKit.export"), Qt::LeftButton);
    EXPECT_FALSE(b.rig.model->sessionModel().isPresentingError());

    // A destination that cannot be written reaches the root alert.
    b.rig.dialogs->answers = {target + "/inside.json"};
    // target is the file written by the first export, so a path below it has a file where a folder
    // is needed, and the write must fail.
    QTest::mouseClick(b.find<QWidget>("brandKit.export"), Qt::LeftButton);
    EXPECT_TRUE(b.rig.model->sessionModel().isPresentingError());
    EXPECT_TRUE(b.rig.model->sessionModel().errorMessage().startsWith("The brand kit could not be saved"));
}

TEST(BrandKitView, SendToStudioSetsThePromptThenSelectsTheStudio)
{
    BrandRig b;
    // Starting away from the studio is what makes selectionChanged fire on the click.
    b.rig.model->sessionModel().setSelection(WorkspaceSection::brandKit);
    b.rig.model->studio().setNegativePrompt("blurry");
    std::vector<QString> order;
    // Both signals are connected after the setup above, so order holds only what the click causes.
    QObject::connect(&b.rig.model->studio(), &StudioModel::promptChanged, [&] { order.push_back("prompt"); });
    QObject::connect(&b.rig.model->sessionModel(), &SessionModel::selectionChanged,
                     [&] { order.push_back("selection"); });
    QTest::mouseClick(b.find<QWidget>("brandKit.sendToStudio"), Qt::LeftButton);
    EXPECT_EQ(b.rig.model->studio().prompt(), campaignPrompt(BrandKitValues::defaults()));
    EXPECT_EQ(b.rig.model->sessionModel().selection(), WorkspaceSection::studio);
    EXPECT_EQ(b.rig.model->studio().negativePrompt(), "blurry");
    // The prompt has to be in place before the studio is selected, so whatever reacts to the new
    // selection already finds it.
    EXPECT_EQ(order, (std::vector<QString>{"prompt", "selection"}));
}

} // namespace
} // namespace vm
