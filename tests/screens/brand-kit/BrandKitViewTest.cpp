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
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

namespace vm {
namespace {

struct BrandRig {
    test::ModelRig rig;
    std::unique_ptr<BrandKitView> view;

    BrandRig()
    {
        view = std::make_unique<BrandKitView>(*rig.model);
        view->resize(1200, 800);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    template <typename T> T *find(const QString &name) const { return view->findChild<T *>(name); }
    QString subtitle() const { return find<ConsoleTitle>("brandKit.title")->subtitleView()->text(); }
};

TEST(BrandKitView, FreshInstallShowsTheDefaultsAndEditsAreStoredKeystrokeByKeystroke)
{
    BrandRig b;
    EXPECT_EQ(b.subtitle(), "My Brand");
    auto *heading = b.find<QComboBox>("brandKit.field.brand.headingFont");
    auto *body = b.find<QComboBox>("brandKit.field.brand.bodyFont");
    EXPECT_EQ(heading->currentText(), "SF Pro Rounded");
    EXPECT_EQ(body->currentText(), "Inter");
    EXPECT_EQ(b.find<Readout>("brandKit.preview.bodyFont")->text(), "Inter");
    EXPECT_TRUE(b.find<QLabel>("brandKit.preview.directionText")->text().endsWith("accent #5FE0B7."));

    auto *name = b.find<QLineEdit>("brandKit.field.brand.name");
    name->selectAll();
    QTest::keyClicks(name, "AC/DC");
    EXPECT_EQ(b.subtitle(), "AC/DC");
    EXPECT_EQ(b.rig.model->settings().value("brand.name").toString(), "AC/DC");

    auto *primary = b.find<QLineEdit>("brandKit.field.brand.primary");
    auto *swatch = b.find<brandkit::Swatch>("brandKit.swatch.brand.primary");
    EXPECT_EQ(swatch->color(), QColor(0x72, 0x57, 0xF5));
    QTest::keyClick(primary, Qt::Key_End);
    QTest::keyClick(primary, Qt::Key_Backspace);
    EXPECT_EQ(b.rig.model->settings().value("brand.primary").toString(), "#7257F");
    EXPECT_EQ(swatch->color(), brandGray());
    EXPECT_EQ(b.find<Readout>("brandKit.preview.palette.0")->text(), "#7257F");

    body->setCurrentIndex(2);
    emit body->activated(2);
    EXPECT_EQ(b.rig.model->settings().value("brand.bodyFont").toString(), "New York");
    EXPECT_EQ(b.find<Readout>("brandKit.preview.bodyFont")->text(), "New York");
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
    b.rig.dialogs->answers = {target};
    QTest::mouseClick(b.find<QWidget>("brandKit.export"), Qt::LeftButton);
    ASSERT_EQ(b.rig.dialogs->asked.size(), 1u);
    EXPECT_EQ(b.rig.dialogs->asked[0].proposedName, "AC-DC-brand-kit.json");
    EXPECT_EQ(b.rig.dialogs->asked[0].kinds, QList<FileKind>{FileKind::json});
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), brandKitJSON(b.view->kit().values()));
    EXPECT_FALSE(b.rig.model->isPresentingError());

    // Cancelled: nothing happens.
    b.rig.dialogs->answers = {std::nullopt};
    QTest::mouseClick(b.find<QWidget>("brandKit.export"), Qt::LeftButton);
    EXPECT_FALSE(b.rig.model->isPresentingError());

    // A destination that cannot be written reaches the root alert.
    b.rig.dialogs->answers = {target + "/inside.json"};
    QTest::mouseClick(b.find<QWidget>("brandKit.export"), Qt::LeftButton);
    EXPECT_TRUE(b.rig.model->isPresentingError());
    EXPECT_TRUE(b.rig.model->errorMessage().startsWith("The brand kit could not be saved"));
}

TEST(BrandKitView, SendToStudioSetsThePromptThenSelectsTheStudio)
{
    BrandRig b;
    b.rig.model->setSelection(WorkspaceSection::brandKit);
    b.rig.model->setNegativePrompt("blurry");
    std::vector<QString> order;
    QObject::connect(b.rig.model.get(), &StudioModel::promptChanged, [&] { order.push_back("prompt"); });
    QObject::connect(b.rig.model.get(), &StudioModel::selectionChanged,
                     [&] { order.push_back("selection"); });
    QTest::mouseClick(b.find<QWidget>("brandKit.sendToStudio"), Qt::LeftButton);
    EXPECT_EQ(b.rig.model->prompt(), campaignPrompt(BrandKitValues::defaults()));
    EXPECT_EQ(b.rig.model->selection(), WorkspaceSection::studio);
    EXPECT_EQ(b.rig.model->negativePrompt(), "blurry");
    EXPECT_EQ(order, (std::vector<QString>{"prompt", "selection"}));
}

} // namespace
} // namespace vm
