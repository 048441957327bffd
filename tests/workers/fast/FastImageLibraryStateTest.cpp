// States rebuilt from the disk, the space a download needs, and delete.

#include "FastLibraryTestSupport.h"

#include "tests/support/TestFiles.h"
#include "tests/support/Waiting.h"

using namespace vm;
using namespace vm::test;

namespace {

using Kind = QwenDownloadState::Kind;

// A receipt as the library writes it, which a test may then spoil.
Json receiptJson(const FastImageCatalogue &catalogue, FastImageModel model)
{
    // Sizes go by file name and revisions by repository, as in a receipt from a download. There is
    // no "checksums" entry, and the matching case below still reads as installed, so a receipt may
    // lack it.
    Json files = Json::object();
    Json commits = Json::object();
    for (const QwenImageFile &file : catalogue.files(model)) {
        files[file.filename.toStdString()] = file.expectedBytes;
        commits[file.repositoryID.toStdString()] = file.revision.toStdString();
    }
    return Json{{"variant", std::string(rawValue(model))},
                {"files", files},
                {"commits", commits},
                {"installedAt", "2026-03-01T10:00:00Z"}};
}

// Lets a case put a receipt beside the files without running a download, so each can be spoiled on
// its own.
void writeReceipt(const QString &path, const Json &json)
{
    writeFile(path, QByteArray::fromStdString(prettyJson(json)));
}

} // namespace

TEST_F(FastLibraryFixture, StatesComeFromFileSizesAndAMatchingReceipt)
{
    // Spelled out because the cases arrange the disk before there is a library to ask for its
    // receipt path.
    const QString zReceipt = local(QStringLiteral(".receipt-zImageTurbo.json"));
    // Each case states what both models should read, which also catches a file of one model
    // leaking into the state of the other.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QwenDownloadState z;
        QwenDownloadState flux;
    };
    // The cases start from an empty folder. Those after the matching receipt each spoil one thing,
    // and the outcome tells whether the library looks at it: installed means it does not, partial
    // means it does.
    const std::vector<Case> cases = {
        {"nothing on disk", [] {}, QwenDownloadState::notDownloaded(), QwenDownloadState::notDownloaded()},
        {"complete files without a receipt are only partial; the shared encoder alone is nothing of the "
         "other model's",
         [&] { placeModel(FastImageModel::zImageTurbo); }, QwenDownloadState::partial(zTotal),
         QwenDownloadState::notDownloaded()},
        {"complete files with a matching receipt",
         [&] {
             placeModel(FastImageModel::zImageTurbo);
             writeReceipt(zReceipt, receiptJson(catalogue, FastImageModel::zImageTurbo));
         },
         QwenDownloadState::installed(), QwenDownloadState::notDownloaded()},
        {"variant, commits and checksums are not looked at",
         [&] {
             // The variant names the other model, the commits are empty and the digest is no
             // digest, yet the sizes match and that is enough.
             placeModel(FastImageModel::zImageTurbo);
             Json json = receiptJson(catalogue, FastImageModel::zImageTurbo);
             json["variant"] = "flux2Klein4B";
             json["commits"] = Json::object();
             json["checksums"] = Json{{"z_image_turbo-Q4_K.gguf", "nonsense"}};
             writeReceipt(zReceipt, json);
         },
         QwenDownloadState::installed(), QwenDownloadState::notDownloaded()},
        {"a receipt that gives the autoencoder one byte more",
         [&] {
             placeModel(FastImageModel::zImageTurbo);
             Json json = receiptJson(catalogue, FastImageModel::zImageTurbo);
             // The file on disk has 335,304,388 bytes. It is complete by the catalogue, but the
             // receipt disagrees with it, so the set is not installed.
             json["files"]["flux1-ae.safetensors"] = 335'304'389;
             writeReceipt(zReceipt, json);
         },
         QwenDownloadState::partial(zTotal), QwenDownloadState::notDownloaded()},
        {"a receipt that leaves out a file",
         [&] {
             placeModel(FastImageModel::zImageTurbo);
             Json json = receiptJson(catalogue, FastImageModel::zImageTurbo);
             // Each file of the set has to be in the receipt; the entries that remain being right
             // does not make up for one that is gone.
             json["files"].erase("Qwen3-4B-Q4_K_M.gguf");
             writeReceipt(zReceipt, json);
         },
         QwenDownloadState::partial(zTotal), QwenDownloadState::notDownloaded()},
        {"a matching receipt but the transformer one byte short",
         [&] {
             placeModel(FastImageModel::zImageTurbo);
             // Replaces the complete transformer with one of a byte less. The receipt agrees with
             // the catalogue, so only the file's real size spoils the match. The partial figure
             // counts the bytes that are there, 6,696,836,003, and does not drop the short file.
             makeSparseFile(local(zTransformer), 3'864'250'303);
             writeReceipt(zReceipt, receiptJson(catalogue, FastImageModel::zImageTurbo));
         },
         QwenDownloadState::partial(zTotal - 1), QwenDownloadState::notDownloaded()},
        {"a receipt with fractional seconds is no receipt",
         [&] {
             placeModel(FastImageModel::zImageTurbo);
             Json json = receiptJson(catalogue, FastImageModel::zImageTurbo);
             // The rest of the receipt is right, so this shows that one unreadable field discards
             // the whole of it.
             json["installedAt"] = "2026-03-01T10:00:00.5Z";
             writeReceipt(zReceipt, json);
         },
         QwenDownloadState::partial(zTotal), QwenDownloadState::notDownloaded()},
        {"a receipt that is not JSON is no receipt",
         [&] {
             placeModel(FastImageModel::zImageTurbo);
             // Cut off in the middle of an object, so parsing fails. The library then treats the
             // model as one without a receipt and raises no failure.
             writeFile(zReceipt, "{\"files\":");
         },
         QwenDownloadState::partial(zTotal), QwenDownloadState::notDownloaded()},
        {"a folder under a file's name counts as nothing",
         [&] {
             // mkpath() makes a folder where the transformer should be. Only the autoencoder's
             // 336,211,292 bytes count, not the size that the file system gives the folder.
             QDir().mkpath(local(fluxTransformer));
             placeComplete(catalogue.vaeFile(FastImageModel::flux2Klein4B));
         },
         QwenDownloadState::notDownloaded(), QwenDownloadState::partial(336'211'292)},
    };
    for (const Case &entry : cases) {
        SCOPED_TRACE(entry.name);
        // The order matters: wipe what the last case left, arrange the disk, then make the
        // library, which reads the states as it is built.
        QDir(support()).removeRecursively();
        entry.arrange();
        const auto library = makeLibrary();
        EXPECT_EQ(library->state(FastImageModel::zImageTurbo), entry.z);
        EXPECT_EQ(library->state(FastImageModel::flux2Klein4B), entry.flux);
    }
}

TEST_F(FastLibraryFixture, RefreshNotifiesOnlyWhenSomethingChanged)
{
    freeSpace->bytes = 100 * gib;
    const auto library = makeLibrary();
    EXPECT_EQ(library->availableSpaceGB(), 100.0);
    // The spies are attached after construction, so they count only what the refreshes send.
    QSignalSpy states(library.get(), &FastImageLibrary::statesChanged);
    QSignalSpy space(library.get(), &FastImageLibrary::availableSpaceGBChanged);

    // A refresh that finds the same states and the same free space stays silent.
    library->refresh();
    EXPECT_EQ(states.count(), 0);
    EXPECT_EQ(space.count(), 0);

    // The shared encoder alone changes no state; a file of FLUX.2's own does.
    placeComplete(catalogue.textEncoderFile());
    library->refresh();
    EXPECT_EQ(states.count(), 0);
    placeComplete(catalogue.vaeFile(FastImageModel::flux2Klein4B));
    // Both the disk and the free space change before one refresh, which sends one signal for each.
    freeSpace->bytes = 98 * gib;
    library->refresh();
    EXPECT_EQ(states.count(), 1);
    EXPECT_EQ(space.count(), 1);
    EXPECT_EQ(library->availableSpaceGB(), 98.0);
    // The encoder that counted for nothing before is now included, because the model has a file of
    // its own: 2,497,281,312 + 336,211,292 = 2,833,492,604 bytes.
    EXPECT_EQ(library->state(FastImageModel::flux2Klein4B),
              QwenDownloadState::partial(encoderBytes + 336'211'292));
}

TEST_F(FastLibraryFixture, FreeSpaceIsMeasuredWhereTheWeightsGo)
{
    // The weights may live on another volume than the home folder.
    struct RecordingFreeSpace final : FreeSpaceProvider {
        // Mutable because availableBytes() is const and still has to note the folder it was asked
        // about.
        mutable std::vector<QString> folders;
        Expected<std::optional<std::int64_t>, FreeSpaceError>
        availableBytes(const QString &folder) const override
        {
            folders.push_back(folder);
            // The folder is added first, so the size is 1 on the first call, which gets 3 gib, and
            // larger on later calls, which fail.
            if (folders.size() > 1)
                return unexpected(FreeSpaceError{folder});
            return std::optional<std::int64_t>{3 * gib};
        }
    };
    auto recording = std::make_shared<RecordingFreeSpace>();
    FastImageLibrary::Options options = this->options();
    options.freeSpace = recording;
    FastImageLibrary library(options);
    EXPECT_EQ(library.availableSpaceGB(), 3.0);
    // Building the library measures once, and in the weights folder.
    ASSERT_EQ(recording->folders, std::vector<QString>{modelFolder()});

    // A volume that cannot be read counts as full.
    library.download(FastImageModel::zImageTurbo);
    // download() measures again instead of using the 3 from construction. That would have been too
    // little as well, but the sentence would then say 3 GB.
    EXPECT_EQ(library.availableSpaceGB(), 0.0);
    EXPECT_EQ(library.state(FastImageModel::zImageTurbo),
              QwenDownloadState::failed(
                  QStringLiteral("This download needs about 8 GB of free space; 0 GB is available.")));
}

TEST_F(FastLibraryFixture, TheNeedCountsEveryIncompleteFileInFullPlusHeadroom)
{
    const auto library = makeLibrary();
    // 3,864,250,304 + 2,497,281,312 + 335,304,388 bytes are missing, and 1,000,000,000 of headroom
    // comes on top.
    EXPECT_EQ(library->requiredFreeBytes(FastImageModel::zImageTurbo), 7'696'836'004);
    EXPECT_EQ(library->requiredFreeBytes(FastImageModel::flux2Klein4B), 8'134'122'044);
    // 7,696,836,004 bytes is about 7.17 times 2^30, so a figure counted in that unit has to be
    // rounded up to give 8. Rounding down would promise that too little space is enough.
    EXPECT_EQ(library->requiredFreeGB(FastImageModel::zImageTurbo), 8);
    EXPECT_EQ(library->requiredFreeGB(FastImageModel::flux2Klein4B), 8);

    // The library is not refreshed after this, and the need still falls: it is worked out from the
    // files on disk at each call.
    placeModel(FastImageModel::zImageTurbo);
    EXPECT_EQ(library->requiredFreeBytes(FastImageModel::zImageTurbo), 1'000'000'000);
    EXPECT_EQ(library->requiredFreeGB(FastImageModel::zImageTurbo), 1);
    // Only the FLUX.2 transformer and autoencoder are missing.
    EXPECT_EQ(library->requiredFreeBytes(FastImageModel::flux2Klein4B), 5'636'840'732);
    // 4,300,629,440 + 336,211,292 bytes and the headroom; the encoder is already there for both
    // models.
    EXPECT_EQ(library->requiredFreeGB(FastImageModel::flux2Klein4B), 6);

    // A file one byte short is fetched again, so it counts with its whole size.
    makeSparseFile(local(sharedEncoder), encoderBytes - 1);
    // That makes 3,497,281,312 bytes. The state would count the short file's bytes as present, but
    // the space check gives no credit for them.
    EXPECT_EQ(library->requiredFreeBytes(FastImageModel::zImageTurbo), encoderBytes + 1'000'000'000);

    // Above 9,999,999,999 missing bytes the headroom is a tenth.
    catalogue.diffusionFiles[0].expectedBytes = 9'000'000'000;
    // The transformer on disk is now shorter than its row, and the encoder is still a byte short,
    // so 11,497,281,312 bytes are missing. A tenth is 1,149,728,131, which is more than the fixed
    // headroom, and the need is 12,647,009,443.
    const auto large = makeLibrary();
    EXPECT_EQ(large->requiredFreeBytes(FastImageModel::zImageTurbo),
              (9'000'000'000 + encoderBytes) + (9'000'000'000 + encoderBytes) / 10);
}

TEST_F(FastLibraryFixture, DeletingAModelKeepsTheEncoderOnlyWhileTheOtherIsInstalled)
{
    const auto library = makeLibrary();
    install(*library, FastImageModel::zImageTurbo);
    install(*library, FastImageModel::flux2Klein4B);
    // Leaves resume data for each file of the first model, to show that it goes or stays together
    // with the file it belongs to.
    for (const QString &name : {zTransformer, sharedEncoder, zVae})
        writeFile(QwenFileDownloader::resumeDataPath(modelFolder(), name), "{}");

    // The other model is installed and uses the encoder, so removing that file here would break
    // it.
    ASSERT_TRUE(finished(library->deleteModel(FastImageModel::zImageTurbo)).hasValue());
    EXPECT_FALSE(QFileInfo::exists(local(zTransformer)));
    EXPECT_FALSE(QFileInfo::exists(local(zVae)));
    EXPECT_FALSE(QFileInfo::exists(library->receiptPath(FastImageModel::zImageTurbo)));
    EXPECT_FALSE(QFileInfo::exists(QwenFileDownloader::resumeDataPath(modelFolder(), zTransformer)));
    EXPECT_FALSE(QFileInfo::exists(QwenFileDownloader::resumeDataPath(modelFolder(), zVae)));
    // The kept encoder keeps its resume data too.
    EXPECT_TRUE(QFileInfo::exists(local(sharedEncoder)));
    // Both checks on the encoder matter: its resume data is treated as part of the file, not as a
    // leftover of the deleted model.
    EXPECT_TRUE(QFileInfo::exists(QwenFileDownloader::resumeDataPath(modelFolder(), sharedEncoder)));
    // Nothing of its own is left: it downloads afresh rather than "resumes".
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::notDownloaded());
    EXPECT_EQ(library->state(FastImageModel::flux2Klein4B), QwenDownloadState::installed());

    // FLUX.2 is the last installed model: everything of it goes, the encoder and its resume data
    // included.
    ASSERT_TRUE(finished(library->deleteModel(FastImageModel::flux2Klein4B)).hasValue());
    // Hidden files are listed too, since a receipt's name starts with a dot and would otherwise be
    // overlooked.
    EXPECT_EQ(QDir(modelFolder()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::notDownloaded());
    EXPECT_EQ(library->state(FastImageModel::flux2Klein4B), QwenDownloadState::notDownloaded());
}

TEST_F(FastLibraryFixture, APartialOtherModelKeepsNothing)
{
    // Gives the other model one file of its own. With the encoder from the install below it
    // becomes partial, but it has no receipt and no transformer.
    placeComplete(catalogue.vaeFile(FastImageModel::flux2Klein4B));
    const auto library = makeLibrary();
    install(*library, FastImageModel::zImageTurbo);
    ASSERT_EQ(library->state(FastImageModel::flux2Klein4B),
              QwenDownloadState::partial(encoderBytes + 336'211'292));

    ASSERT_TRUE(finished(library->deleteModel(FastImageModel::zImageTurbo)).hasValue());
    // The encoder goes although the other model could have used it: only an installed model keeps
    // it, not one that is partly there.
    EXPECT_FALSE(QFileInfo::exists(local(sharedEncoder)));
    // The autoencoder left in the folder belongs to the other model, so it does not make this one
    // partial.
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::notDownloaded());
    // FLUX.2 is recomputed from what is left of its own files.
    EXPECT_EQ(library->state(FastImageModel::flux2Klein4B), QwenDownloadState::partial(336'211'292));

    // A model without a receipt or files deletes without complaint.
    ASSERT_TRUE(finished(library->deleteModel(FastImageModel::zImageTurbo)).hasValue());
}

TEST_F(FastLibraryFixture, ADeleteThatCannotRemoveAFileSaysSoAndShowsWhatIsLeft)
{
    const auto library = makeLibrary();
    install(*library, FastImageModel::zImageTurbo);
    // Attached after the install, so the signals counted below come from the delete.
    QSignalSpy states(library.get(), &FastImageLibrary::statesChanged);
    // A non-empty folder under the autoencoder's name cannot be removed as a file.
    ASSERT_TRUE(QFile::remove(local(zVae)));
    // The file inside makes the folder non-empty, so it cannot be removed as an empty folder
    // either.
    writeFile(local(zVae) + QStringLiteral("/inside"), "x");

    const auto deleted = finished(library->deleteModel(FastImageModel::zImageTurbo));
    // The failure comes back as the result of the delete. The model's own state does not become
    // failed; it shows what the disk holds.
    ASSERT_FALSE(deleted.hasValue());
    EXPECT_TRUE(
        message(deleted.error()).startsWith(QStringLiteral("“flux1-ae.safetensors” could not be removed")))
        << message(deleted.error()).toStdString();
    // The transformer and encoder went before the failure; the screen is not left on "installed".
    EXPECT_FALSE(QFileInfo::exists(local(zTransformer)));
    // The receipt is gone although the delete failed, so a later refresh cannot read the broken
    // set as installed.
    EXPECT_FALSE(QFileInfo::exists(library->receiptPath(FastImageModel::zImageTurbo)));
    EXPECT_GE(states.count(), 1);
    // What remains is a folder under the autoencoder's name, which counts as no bytes, so the
    // model reads as not downloaded and not as partial.
    EXPECT_EQ(library->state(FastImageModel::zImageTurbo), QwenDownloadState::notDownloaded());
}
