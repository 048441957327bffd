// The library with the real downloader, fetching a catalogue of tiny files from a loopback hub.

#include "FastLibraryTestSupport.h"

#include "tests/support/HubServer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/Waiting.h"

using namespace vm;
using namespace vm::test;

namespace {

// Shrinks the catalogue to files of a few bytes up to 256 KiB and serves them locally, so the real
// downloader can run its requests, digest checks and resuming in a test.
class FastLibraryWithHub : public FastLibraryFixture {
protected:
    // The files are written first, because their digests are then read back through the server.
    // The server is started here, before a test asks for its address. A constructor cannot use
    // ASSERT_TRUE, which returns from the function, so a failed start is only recorded.
    FastLibraryWithHub()
    {
        serveTiny(catalogue.diffusionFiles[0], QByteArray(4096, 'z'));
        serveTiny(catalogue.diffusionFiles[1], QByteArray(3000, 'f'));
        serveTiny(catalogue.textEncoder, QByteArray(256 * 1024, 'e'));
        serveTiny(catalogue.vaeFiles[0], "z autoencoder");
        serveTiny(catalogue.vaeFiles[1], "flux autoencoder");
        EXPECT_TRUE(server.start());
        // Pointers are used so that the catalogue's own rows get the digests and not copies of
        // them.
        for (QwenImageFile *row : {&catalogue.diffusionFiles[0], &catalogue.diffusionFiles[1],
                                   &catalogue.textEncoder, &catalogue.vaeFiles[0]})
            row->sha256 = server.sha256Of(row->repositoryID, row->remotePath);
        // A digest the served file does not have.
        catalogue.vaeFiles[1].sha256 = QString(64, u'0');
    }

    // Puts a small file on the hub under the row's repository and path, and makes the row its size.
    void serveTiny(QwenImageFile &row, const QByteArray &content)
    {
        writeFile(root.path() + QStringLiteral("/hub/") + row.repositoryID + u'/' + row.remotePath, content);
        // The size has to follow the content, since the library judges a file complete by its
        // expected bytes.
        row.expectedBytes = content.size();
    }

    // Keeps the fixture's other options, so the folders and the catalogue stay those the tests
    // look at.
    FastImageLibrary::Options hubOptions()
    {
        FastImageLibrary::Options options = this->options();
        options.hubBase = server.url();
        options.makeFetcher = nullptr; // the hub downloader
        return options;
    }

    // Matches the full path including the pinned revision, so a fetch at another revision would
    // not be found and the counts below would come out as 0.
    std::vector<HubRequest> fileRequests(const QwenImageFile &row) const
    {
        const QString path = HubServer::resolvePath(row.repositoryID, row.revision, row.remotePath);
        std::vector<HubRequest> found;
        for (const HubRequest &request : server.requests())
            if (request.path == path)
                found.push_back(request);
        return found;
    }

    // Serves the same folder that serveTiny() writes to. The base fixture is built first, so root
    // is ready when this initialiser uses it.
    HubServer server{root.path() + QStringLiteral("/hub")};
};

} // namespace

TEST_F(FastLibraryWithHub, AModelIsFetchedAtItsPinnedRevisionsVerifiedAndRecorded)
{
    FastImageLibrary library(hubOptions());
    library.download(FastImageModel::zImageTurbo);
    ASSERT_TRUE(waitForDownload(library));
    ASSERT_EQ(library.state(FastImageModel::zImageTurbo), QwenDownloadState::installed());
    EXPECT_EQ(readFile(local(zVae)), QByteArray("z autoencoder"));
    EXPECT_EQ(readFile(local(sharedEncoder)), QByteArray(256 * 1024, 'e'));
    for (const QwenImageFile &row : catalogue.files(FastImageModel::zImageTurbo))
        EXPECT_EQ(fileRequests(row).size(), 1u) << row.filename.toStdString();
    const auto receipt = readQwenInstallReceipt(library.receiptPath(FastImageModel::zImageTurbo));
    ASSERT_TRUE(receipt);
    // The receipt carries the digest from the catalogue, which here is also the digest of the
    // served file.
    EXPECT_EQ(receipt->checksum(sharedEncoder), catalogue.textEncoder.sha256);
    EXPECT_EQ(receipt->files.at(zTransformer), 4096);
    // Nothing but the files and the receipt is left in the folder.
    EXPECT_EQ(QDir(modelFolder()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{".receipt-zImageTurbo.json", sharedEncoder, zVae, zTransformer}));

    // FLUX.2's autoencoder does not match its digest: the model fails, its transformer stays, and
    // the installed model is untouched.
    library.download(FastImageModel::flux2Klein4B);
    ASSERT_TRUE(waitForDownload(library));
    // The digest is checked after the bytes have arrived, so this request succeeds and the model
    // still fails. The file is not left under its name, where its matching size would make it look
    // complete.
    EXPECT_EQ(library.state(FastImageModel::flux2Klein4B),
              QwenDownloadState::failed(QwenImageEngineError::modelCorrupted(fluxVae).message()));
    EXPECT_FALSE(QFileInfo::exists(local(fluxVae)));
    EXPECT_EQ(QwenImageLibrary::fileSize(local(fluxTransformer)), 3000);
    // The log has not been reset since the first model, so one request over both downloads means
    // that the second one used the encoder already on disk.
    EXPECT_EQ(fileRequests(catalogue.textEncoder).size(), 1u);
    EXPECT_EQ(library.state(FastImageModel::zImageTurbo), QwenDownloadState::installed());
}

TEST_F(FastLibraryWithHub, ACancelledEncoderResumesFromItsResumeData)
{
    HubResponseScript slow;
    // 256 KiB at 64 KiB a second leaves ample time to cancel in the middle of the file.
    slow.bytesPerSecond = 64 * 1024; // four seconds for the encoder
    server.scriptFile(catalogue.textEncoder.repositoryID, catalogue.textEncoder.remotePath, slow);
    FastImageLibrary library(hubOptions());
    library.download(FastImageModel::zImageTurbo);
    // Waits for the finished transformer, 4096 bytes, plus at least 8 KiB of the encoder, which is
    // 12,288 in all. Cancelling earlier could leave too little to resume from.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // One copy of the state is used, so the file name and the byte count belong to the
            // same report.
            const QwenDownloadState state = library.state(FastImageModel::zImageTurbo);
            return state.currentFile == sharedEncoder && state.bytesWritten >= 4096 + 8 * 1024;
        },
        kHangMilliseconds));
    library.cancelDownload();
    ASSERT_TRUE(waitForDownload(library));

    // The unfinished encoder is not under its name yet: only the transformer counts.
    EXPECT_EQ(library.state(FastImageModel::zImageTurbo), QwenDownloadState::partial(4096));
    EXPECT_FALSE(QFileInfo::exists(local(sharedEncoder)));
    const QString resumeData = QwenFileDownloader::resumeDataPath(modelFolder(), sharedEncoder);
    ASSERT_TRUE(QFileInfo::exists(resumeData));
    const auto saved = parseJson(readFile(resumeData));
    ASSERT_TRUE(saved && saved->contains("offset"));
    // The offset is where the next request starts. It has to cover the 8 KiB already reported and
    // stay below the encoder's 262,144 bytes, or there would be nothing left to resume.
    const std::int64_t offset = (*saved)["offset"].get<std::int64_t>();
    EXPECT_GE(offset, 8 * 1024);
    EXPECT_LT(offset, 256 * 1024);

    // The rest may now come at full speed, and the log starts empty, so the checks below see only
    // the second download's requests.
    server.clearScripts();
    server.resetRequests();
    library.download(FastImageModel::zImageTurbo);
    ASSERT_TRUE(waitForDownload(library));
    EXPECT_EQ(library.state(FastImageModel::zImageTurbo), QwenDownloadState::installed());
    // The content is one repeated byte, so a gap or an overlap at the join would show as a wrong
    // length.
    EXPECT_EQ(readFile(local(sharedEncoder)), QByteArray(256 * 1024, 'e'));
    EXPECT_TRUE(fileRequests(catalogue.diffusionFiles[0]).empty());
    const auto encoderRequests = fileRequests(catalogue.textEncoder);
    ASSERT_EQ(encoderRequests.size(), 1u);
    // The range is open at its end: with an offset of 20,000 the header reads "bytes=20000-". A
    // single request with it shows that the first part was not fetched again.
    EXPECT_EQ(encoderRequests[0].headers.value("range"), "bytes=" + QByteArray::number(offset) + '-');
    // The resume data goes once the encoder is complete, so it cannot steer a later fetch.
    EXPECT_FALSE(QFileInfo::exists(resumeData));
}
