// Opening, deleting and exporting images of the history, with records on disk.

#include "WorkspaceTestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <unistd.h>

using namespace vm;
using namespace vm::test;

namespace {

GenerationRecord saved(ModelRig &rig, const QByteArray &png)
{
    auto record = rig.store->save(png, imageRequest("a harbour", 7));
    EXPECT_TRUE(record.hasValue());
    return record.value();
}

} // namespace

TEST(OpenRecord, ShowsTheImageInTheStudioAndLeavesTheInputsAlone)
{
    ModelRig rig;
    const GenerationRecord record = saved(rig, "png bytes");
    rig.model->setSelection(WorkspaceSection::gallery);
    rig.model->setPrompt(QStringLiteral("my own prompt"));
    rig.model->openRecord(record);
    EXPECT_EQ(rig.model->currentImageData(), QByteArray("png bytes"));
    EXPECT_EQ(rig.model->currentRecord(), record);
    EXPECT_EQ(rig.model->selection(), WorkspaceSection::studio);
    EXPECT_EQ(rig.model->prompt(), "my own prompt");
    EXPECT_FALSE(rig.model->isPresentingError());
}

TEST(OpenRecord, AMissingImageOrANameOutsideTheFolderShowsTheReadErrorAndChangesNothing)
{
    ModelRig rig;
    const GenerationRecord good = saved(rig, "png bytes");
    // A file beside the history folder, which a record must not be able to name.
    writeFile(QFileInfo(rig.historyFolder()).path() + "/x", "outside");
    writeFile(rig.root.filePath("secret.png"), "outside");
    ASSERT_TRUE(QFile::link(rig.root.filePath("secret.png"), rig.historyFolder() + "/link.png"));

    struct Case {
        const char *name;
        QString imageFilename;
    };
    const std::vector<Case> cases = {
        {"a removed image", "0A0A0A0A-0000-0000-0000-000000000000.png"},
        {"a parent folder", "../x"},
        {"an absolute path", rig.root.filePath("secret.png")},
        {"the folder itself", "."},
        {"a folder", ".."},
        {"a link to a file outside", "link.png"},
    };
    for (const Case &c : cases) {
        rig.model->openRecord(good);
        rig.model->setSelection(WorkspaceSection::gallery);
        rig.model->setIsPresentingError(false);
        GenerationRecord bad = good;
        bad.imageFilename = c.imageFilename;
        rig.model->openRecord(bad);
        EXPECT_TRUE(rig.model->isPresentingError()) << c.name;
        EXPECT_FALSE(rig.model->errorMessage().isEmpty()) << c.name;
        EXPECT_EQ(rig.model->currentImageData(), QByteArray("png bytes")) << c.name;
        EXPECT_EQ(rig.model->currentRecord(), good) << c.name;
        EXPECT_EQ(rig.model->selection(), WorkspaceSection::gallery) << c.name;
    }
}

TEST(DeleteRecord, RemovesTheFilesAndEveryEntryOfTheRecordButKeepsTheImageOnShow)
{
    ModelRig rig;
    const GenerationRecord first = saved(rig, "first");
    const GenerationRecord second = saved(rig, "second");
    rig.model->insertSavedRecord(first);
    rig.model->insertSavedRecord(second);
    rig.model->insertSavedRecord(first); // handed over twice
    rig.model->openRecord(first);

    rig.model->deleteRecord(first);
    ASSERT_TRUE(waitUntil([&] { return rig.model->history().size() == 1; }));
    EXPECT_EQ(rig.model->history().front(), second);
    EXPECT_FALSE(QFileInfo::exists(rig.historyFolder() + "/" + first.imageFilename));
    EXPECT_FALSE(QFileInfo::exists(rig.historyFolder() + "/" + first.id + ".json"));
    EXPECT_EQ(rig.model->currentImageData(), QByteArray("first"));
    EXPECT_FALSE(rig.model->isPresentingError());

    // Files already gone: the entry still goes, without an alert.
    rig.model->deleteRecord(first);
    rig.model->insertSavedRecord(first);
    rig.model->deleteRecord(first);
    ASSERT_TRUE(waitUntil([&] { return rig.model->history().size() == 1; }));
    EXPECT_FALSE(rig.model->isPresentingError());
}

TEST(DeleteRecord, ARecordNamingAFileOutsideTheFolderDeletesNothingThere)
{
    ModelRig rig;
    GenerationRecord record = saved(rig, "png");
    const QString outside = QFileInfo(rig.historyFolder()).path() + "/x";
    writeFile(outside, "keep me");
    record.imageFilename = "../x";
    rig.model->insertSavedRecord(record);
    rig.model->deleteRecord(record);
    ASSERT_TRUE(waitUntil([&] { return rig.model->history().empty() || rig.model->isPresentingError(); }));
    EXPECT_EQ(readFile(outside), "keep me");
}

TEST(ExportImage, AFailedWriteNamesTheFileAndFolderTheReasonAndWhatToDo)
{
    ModelRig rig;
    rig.model->openRecord(saved(rig, "png bytes"));
    const QDir root(rig.root.path());
    writeFile(root.filePath("plain-file"), "not a folder");
    ASSERT_TRUE(root.mkpath("exports/taken.png")); // a folder where the file would go
    const QString advice = QStringLiteral(". Choose a folder you can write to and export again.");
    struct Case {
        QString destination;
        QString folder;
        QString cause; // empty: the system's own reason
    };
    const std::vector<Case> cases{
        {root.filePath("missing-folder/out.png"), root.filePath("missing-folder"), "there is no such folder"},
        {root.filePath("plain-file/out.png"), root.filePath("plain-file"), "there is no such folder"},
        {root.filePath("exports/taken.png"), root.filePath("exports"), {}},
    };
    for (const Case &c : cases) {
        rig.model->setIsPresentingError(false);
        rig.dialogs->answers = {c.destination};
        rig.model->exportImage();
        ASSERT_TRUE(rig.model->isPresentingError()) << c.destination.toStdString();
        const QString sentence = rig.model->errorMessage();
        const QString opening = QStringLiteral("\u201C%1\u201D could not be saved in \u201C%2\u201D: ")
                                    .arg(QFileInfo(c.destination).fileName(), c.folder);
        EXPECT_TRUE(sentence.startsWith(opening)) << sentence.toStdString();
        EXPECT_TRUE(sentence.endsWith(advice)) << sentence.toStdString();
        const QString cause = sentence.mid(opening.size(), sentence.size() - opening.size() - advice.size());
        if (c.cause.isEmpty())
            EXPECT_FALSE(cause.isEmpty()) << sentence.toStdString();
        else
            EXPECT_EQ(cause, c.cause);
    }
    // A folder the user may not write to (root writes anywhere, so only for others).
    if (geteuid() != 0) {
        const QString locked = root.filePath("locked");
        ASSERT_TRUE(root.mkpath("locked"));
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
        rig.dialogs->answers = {locked + "/out.png"};
        rig.model->exportImage();
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        EXPECT_EQ(rig.model->errorMessage(),
                  QStringLiteral("\u201Cout.png\u201D could not be saved in \u201C%1\u201D: you do not have "
                                 "permission to write in it")
                          .arg(locked) +
                      advice);
    }
}

TEST(ExportImage, AsksForAPngNamedGenerationAndWritesTheBytesUnchanged)
{
    ModelRig rig;
    rig.model->exportImage();
    EXPECT_TRUE(rig.dialogs->asked.empty()) << "no image, no panel";

    const GenerationRecord record = saved(rig, "tagged png bytes");
    rig.model->openRecord(record);
    const QString target = rig.root.filePath("exports/mine.png");
    QDir().mkpath(QFileInfo(target).path());
    writeFile(target, "older file");
    rig.dialogs->answers = {target};
    rig.model->exportImage();
    ASSERT_EQ(rig.dialogs->asked.size(), 1u);
    EXPECT_EQ(rig.dialogs->asked[0].kinds, QList<FileKind>{FileKind::png});
    EXPECT_EQ(rig.dialogs->asked[0].proposedName, "Generation.png");
    EXPECT_EQ(readFile(target), "tagged png bytes");

    // Onto the image's own file in the history: it stays whole.
    const QString own = rig.historyFolder() + "/" + record.imageFilename;
    rig.dialogs->answers = {own};
    rig.model->exportImage();
    EXPECT_EQ(readFile(own), "tagged png bytes");
    EXPECT_FALSE(rig.model->isPresentingError());

    // A cancelled panel writes nothing; an unwritable place is reported.
    rig.dialogs->answers = {std::nullopt, rig.root.filePath("missing-folder/out.png")};
    rig.model->exportImage();
    EXPECT_FALSE(rig.model->isPresentingError());
    rig.model->exportImage();
    EXPECT_TRUE(rig.model->isPresentingError());
}
