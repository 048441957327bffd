// Opening, deleting and exporting images of the history, with records on disk.

#include "WorkspaceTestSupport.h"

#include "tests/support/LargePicture.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <unistd.h>

using namespace vm;
using namespace vm::test;

namespace {

// Writes the image and its record to the store on disk. Tests that need the record in the model's
// history also pass it to insertSavedRecord().
GenerationRecord saved(ModelRig &rig, const QByteArray &png)
{
    auto record = rig.store->save(png, imageRequest("a harbour", 7));
    EXPECT_TRUE(record.hasValue());
    return record.value();
}

// A PNG of the given size in one colour, as the history keeps them.
QByteArray picture(QSize size = {40, 30}, QColor colour = Qt::darkCyan)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The format is named because a buffer has no file suffix to take it from, and the buffer has
    // to be open for writing first.
    image.save(&buffer, "PNG");
    return bytes;
}

// Opens the record and waits until it is on show or refused.
void open(ModelRig &rig, const GenerationRecord &record)
{
    // An alert left from an earlier step would satisfy the wait below before this record has been
    // handled.
    rig.model->sessionModel().setIsPresentingError(false);
    rig.model->sessionModel().openRecord(record);
    ASSERT_TRUE(waitUntil([&] {
        // Ends on success or refusal, so the caller has to check which one it was. If the record
        // is already on show, the wait ends at once.
        return rig.model->studio().currentRecord() == record || rig.model->sessionModel().isPresentingError();
    }));
}

} // namespace

TEST(OpenRecord, ShowsTheImageInTheStudioAndLeavesTheInputsAlone)
{
    ModelRig rig;
    const GenerationRecord record = saved(rig, picture());
    // Starting in the gallery makes the switch to the studio visible, and the prompt differs from
    // the "a harbour" of the record, so an overwritten input would show.
    rig.model->sessionModel().setSelection(WorkspaceSection::gallery);
    rig.model->studio().setPrompt(QStringLiteral("my own prompt"));
    open(rig, record);
    // The studio holds the bytes of the stored file, not a new encoding of the decoded picture.
    EXPECT_EQ(rig.model->studio().currentImageData(),
              readFile(rig.historyFolder() + "/" + record.imageFilename));
    EXPECT_EQ(rig.model->studio().currentImage().size(), QSize(40, 30));
    EXPECT_EQ(rig.model->studio().currentRecord(), record);
    EXPECT_EQ(rig.model->sessionModel().selection(), WorkspaceSection::studio);
    EXPECT_EQ(rig.model->studio().prompt(), "my own prompt");
    EXPECT_FALSE(rig.model->sessionModel().isPresentingError());
}

TEST(OpenRecord, AMissingImageOrANameOutsideTheFolderShowsTheReadErrorAndChangesNothing)
{
    ModelRig rig;
    const GenerationRecord good = saved(rig, picture());
    // A file beside the history folder, which a record must not be able to name.
    writeFile(QFileInfo(rig.historyFolder()).path() + "/x", "outside");
    writeFile(rig.root.filePath("secret.png"), "outside");
    // The link has a plain name inside the folder and only its target lies outside, so checking
    // the name for ".." or slashes would not catch it.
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
        // Puts a good image on show for each row, so that "changes nothing" has something to be
        // compared with.
        open(rig, good);
        // Set after the good record is open, because a successful open switches to the studio.
        rig.model->sessionModel().setSelection(WorkspaceSection::gallery);
        // Differs from the good record in the file name alone, so the refusal can only come from
        // that name.
        GenerationRecord bad = good;
        bad.imageFilename = c.imageFilename;
        open(rig, bad);
        EXPECT_TRUE(rig.model->sessionModel().isPresentingError()) << c.name;
        EXPECT_FALSE(rig.model->sessionModel().errorMessage().isEmpty()) << c.name;
        EXPECT_EQ(rig.model->studio().currentImageData(),
                  readFile(rig.historyFolder() + "/" + good.imageFilename))
            << c.name;
        EXPECT_EQ(rig.model->studio().currentRecord(), good) << c.name;
        EXPECT_EQ(rig.model->sessionModel().selection(), WorkspaceSection::gallery) << c.name;
    }
}

TEST(OpenRecord, ALargePictureOpensScaledOffTheGuiThreadAndOneTooLargeIsRefusedWithoutExport)
{
    ModelRig rig;
    // Saves a small picture to get a valid record and then points the record at a large file
    // written straight into the folder.
    GenerationRecord large = saved(rig, picture());
    large.imageFilename = "large.png";
    const QString largePath = rig.historyFolder() + "/large.png";
    // 11000 × 11000 makes 121 megapixels, just under the limit of 134, so this picture must open.
    ASSERT_TRUE(writeLargeBlackPng(largePath, 11000, 11000));
    rig.model->sessionModel().openRecord(large);
    // No event has been handled since openRecord(), so a record already on show would mean that
    // the call itself did the reading and decoding.
    EXPECT_FALSE(rig.model->studio().currentRecord()) << "read and decoded on the GUI thread";
    ASSERT_TRUE(waitUntil([&] {
        return rig.model->studio().currentRecord() == large || rig.model->sessionModel().isPresentingError();
    }));
    EXPECT_FALSE(rig.model->sessionModel().isPresentingError())
        << rig.model->sessionModel().errorMessage().toStdString();
    // Only the picture for display is scaled down; the bytes compared next are those of the full
    // file.
    EXPECT_EQ(rig.model->studio().currentImage().size(), StudioModel::displayBound);
    // The whole file stays for the export.
    EXPECT_EQ(rig.model->studio().currentImageData(), readFile(largePath));
    EXPECT_TRUE(rig.model->studio().hasImage());

    // A fresh rig has no image on show yet, so hasImage() staying false proves that nothing of the
    // refused picture was kept.
    ModelRig fresh;
    GenerationRecord huge = saved(fresh, picture());
    huge.imageFilename = "huge.png";
    // 400 megapixels, well above the limit. The small file saved for the record is not the one
    // that gets opened.
    ASSERT_TRUE(writeLargeBlackPng(fresh.historyFolder() + "/huge.png", 20000, 20000));
    open(fresh, huge);
    EXPECT_TRUE(fresh.model->sessionModel().isPresentingError());
    EXPECT_EQ(fresh.model->sessionModel().errorMessage(),
              "\u201Chuge.png\u201D is 20000 \u00D7 20000 pixels, more than the 134 "
              "megapixels a picture may have here.");
    EXPECT_FALSE(fresh.model->studio().hasImage()) << "Export offered for a picture that is not there";
    EXPECT_TRUE(fresh.model->studio().currentImage().isNull());
}

TEST(DeleteRecord, RemovesTheFilesAndEveryEntryOfTheRecordButKeepsTheImageOnShow)
{
    ModelRig rig;
    // The two colours give the records different image bytes, so the check of the image on show
    // cannot pass with the wrong one.
    const GenerationRecord first = saved(rig, picture({40, 30}, Qt::red));
    const GenerationRecord second = saved(rig, picture({40, 30}, Qt::blue));
    rig.model->sessionModel().insertSavedRecord(first);
    rig.model->sessionModel().insertSavedRecord(second);
    rig.model->sessionModel().insertSavedRecord(first); // handed over twice
    open(rig, first);
    // Read before the deletion, since the file is gone afterwards and the studio's copy must still
    // match it.
    const QByteArray firstStored = readFile(rig.historyFolder() + "/" + first.imageFilename);

    rig.model->sessionModel().deleteRecord(first);
    // Only the second record may remain; an entry left over from the double insertion would keep
    // the size above 1 until the wait times out.
    ASSERT_TRUE(waitUntil([&] { return rig.model->sessionModel().history().size() == 1; }));
    EXPECT_EQ(rig.model->sessionModel().history().front(), second);
    EXPECT_FALSE(QFileInfo::exists(rig.historyFolder() + "/" + first.imageFilename));
    // A record takes up two files, the image and a JSON file named after its id, and both have to
    // go.
    EXPECT_FALSE(QFileInfo::exists(rig.historyFolder() + "/" + first.id + ".json"));
    EXPECT_EQ(rig.model->studio().currentImageData(), firstStored);
    EXPECT_FALSE(rig.model->sessionModel().isPresentingError());

    // Files already gone: the entry still goes, without an alert.
    rig.model->sessionModel().deleteRecord(first);
    // Puts the entry back without its files, so the next deletion has something to remove from the
    // list and nothing on disk.
    rig.model->sessionModel().insertSavedRecord(first);
    rig.model->sessionModel().deleteRecord(first);
    ASSERT_TRUE(waitUntil([&] { return rig.model->sessionModel().history().size() == 1; }));
    EXPECT_FALSE(rig.model->sessionModel().isPresentingError());
}

TEST(DeleteRecord, ARecordNamingAFileOutsideTheFolderDeletesNothingThere)
{
    ModelRig rig;
    // Three letters are enough here, because neither saving nor deleting needs a picture that can
    // be decoded.
    GenerationRecord record = saved(rig, "png");
    const QString outside = QFileInfo(rig.historyFolder()).path() + "/x";
    writeFile(outside, "keep me");
    // Seen from the history folder, this name leads to the file written just above.
    record.imageFilename = "../x";
    rig.model->sessionModel().insertSavedRecord(record);
    rig.model->sessionModel().deleteRecord(record);
    // The entry may go or an error may be shown; the test accepts either, as long as the outside
    // file survives.
    ASSERT_TRUE(waitUntil([&] {
        return rig.model->sessionModel().history().empty() || rig.model->sessionModel().isPresentingError();
    }));
    EXPECT_EQ(readFile(outside), "keep me");
}

TEST(ExportImage, AFailedWriteNamesTheFileAndFolderTheReasonAndWhatToDo)
{
    ModelRig rig;
    open(rig, saved(rig, picture()));
    const QDir root(rig.root.path());
    writeFile(root.filePath("plain-file"), "not a folder");
    ASSERT_TRUE(root.mkpath("exports/taken.png")); // a folder where the file would go
    const QString advice = QStringLiteral(". Choose a folder you can write to and export again.");
    struct Case {
        QString destination;
        QString folder;
        QString cause; // empty: the system's own reason
    };
    // The first two have no usable folder: one is missing and one is a plain file. In the third
    // the folder is fine, but the target name is taken by a folder, so the reason comes from the
    // system and is only required not to be empty.
    const std::vector<Case> cases{
        {root.filePath("missing-folder/out.png"), root.filePath("missing-folder"), "there is no such folder"},
        {root.filePath("plain-file/out.png"), root.filePath("plain-file"), "there is no such folder"},
        {root.filePath("exports/taken.png"), root.filePath("exports"), {}},
    };
    for (const Case &c : cases) {
        rig.model->sessionModel().setIsPresentingError(false);
        rig.dialogs->answers = {c.destination};
        rig.model->studio().exportImage();
        // Checked without a wait, so exportImage() has to report the failure before it returns.
        ASSERT_TRUE(rig.model->sessionModel().isPresentingError()) << c.destination.toStdString();
        const QString sentence = rig.model->sessionModel().errorMessage();
        // Both values go into one arg() call, which fills the places in a single pass, so a
        // percent sign in a path is not mistaken for a place marker.
        const QString opening = QStringLiteral("\u201C%1\u201D could not be saved in \u201C%2\u201D: ")
                                    .arg(QFileInfo(c.destination).fileName(), c.folder);
        EXPECT_TRUE(sentence.startsWith(opening)) << sentence.toStdString();
        EXPECT_TRUE(sentence.endsWith(advice)) << sentence.toStdString();
        // The sentence is opening, cause and advice in a row. Cutting off the two known ends
        // leaves the cause, which is "there is no such folder" in the first row.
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
        // Read and execute stay, so the folder can be entered and is seen to exist; only writing
        // in it fails.
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
        rig.dialogs->answers = {locked + "/out.png"};
        rig.model->studio().exportImage();
        // Write permission is given back before the check, so the folder does not stay locked
        // however the check turns out.
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        EXPECT_EQ(rig.model->sessionModel().errorMessage(),
                  QStringLiteral("\u201Cout.png\u201D could not be saved in \u201C%1\u201D: you do not have "
                                 "permission to write in it")
                          .arg(locked) +
                      advice);
    }
}

TEST(ExportImage, AsksForAPngNamedGenerationAndWritesTheBytesUnchanged)
{
    ModelRig rig;
    rig.model->studio().exportImage();
    EXPECT_TRUE(rig.dialogs->asked.empty()) << "no image, no panel";

    const GenerationRecord record = saved(rig, picture());
    open(rig, record);
    const QString target = rig.root.filePath("exports/mine.png");
    QDir().mkpath(QFileInfo(target).path());
    // The target already exists, so the export has to replace the old content completely.
    writeFile(target, "older file");
    rig.dialogs->answers = {target};
    rig.model->studio().exportImage();
    ASSERT_EQ(rig.dialogs->asked.size(), 1u);
    EXPECT_EQ(rig.dialogs->asked[0].kinds, QList<FileKind>{FileKind::png});
    EXPECT_EQ(rig.dialogs->asked[0].proposedName, "Generation.png");
    EXPECT_EQ(readFile(target), readFile(rig.historyFolder() + "/" + record.imageFilename));

    // Onto the image's own file in the history: it stays whole.
    const QString own = rig.historyFolder() + "/" + record.imageFilename;
    // Source and target are now the same file, where emptying the target before the bytes are in
    // hand would destroy the image.
    rig.dialogs->answers = {own};
    const QByteArray stored = readFile(own);
    rig.model->studio().exportImage();
    EXPECT_EQ(readFile(own), stored);
    EXPECT_FALSE(rig.model->sessionModel().isPresentingError());

    // A cancelled panel writes nothing; an unwritable place is reported.
    rig.dialogs->answers = {std::nullopt, rig.root.filePath("missing-folder/out.png")};
    // Takes the first answer, nullopt, which stands for a cancelled panel and must not raise an
    // alert.
    rig.model->studio().exportImage();
    EXPECT_FALSE(rig.model->sessionModel().isPresentingError());
    // Takes the second answer, whose folder does not exist, so this time the failure has to be
    // shown.
    rig.model->studio().exportImage();
    EXPECT_TRUE(rig.model->sessionModel().isPresentingError());
}
