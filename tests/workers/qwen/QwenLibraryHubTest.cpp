// The library with the real downloader, fetching a catalogue of tiny files from a loopback hub.

#include "QwenLibraryTestSupport.h"

#include "tests/support/HubServer.h"
#include "tests/support/TestFiles.h"

using namespace vm;
using namespace vm::test;

namespace {

// Runs the library against a local HubServer by shrinking the catalogue rows to files of a few
// bytes. The rows must be changed before hubOptions() is called, since that hands the catalogue to
// the library. Rows left alone, such as the q6K transformer, have nothing behind them on the hub.
class LibraryWithHub : public LibraryFixture {
protected:
    LibraryWithHub()
    {
        serveTiny(catalogue.transformers[0], "transformer q4K");
        serveTiny(catalogue.textEncoders[0], "text encoder q4K/q6K");
        // Copied after serveTiny so that this row carries the tiny size too; copied earlier, it
        // would keep the size from before.
        catalogue.textEncoders[1] = catalogue.textEncoders[0];
        serveTiny(catalogue.vae, "autoencoder");
        serveTiny(catalogue.turboAdapter, "turbo adapter");
        serveTiny(catalogue.tinyVAE, "tiny autoencoder");
        EXPECT_TRUE(server.start());
        // The digest is taken from the served file, so it can only be set once serveTiny has
        // written it.
        catalogue.turboAdapter.sha256 =
            server.sha256Of(catalogue.turboAdapter.repositoryID, catalogue.turboAdapter.remotePath);
        // A digest the served file does not have.
        catalogue.tinyVAE.sha256 = QString(64, u'0');
    }

    // Puts a small file on the hub under the row's repository and path, and makes the row its size.
    void serveTiny(QwenImageFile &row, const QByteArray &content)
    {
        writeFile(hubRoot() + u'/' + row.repositoryID + u'/' + row.remotePath, content);
        // Sizes must agree with the content, or a download would not match its catalogue row.
        // "autoencoder" makes the row 11 bytes.
        row.expectedBytes = content.size();
    }

    QString hubRoot() const { return root.path() + QStringLiteral("/hub"); }

    // Starts from the fixture's options and clears the two fakes, which selects the real
    // downloader and its file check. Free space, settings and the engine probe remain the
    // fixture's.
    QwenImageLibrary::Options hubOptions()
    {
        QwenImageLibrary::Options options = this->options();
        options.hubBase = server.url();
        options.makeFetcher = nullptr; // the hub downloader
        options.verifyFile = nullptr;  // its file check
        return options;
    }

    // The folder comes from the base class, so it exists before the server is built and outlives
    // it.
    HubServer server{root.path() + QStringLiteral("/hub")};
};

} // namespace

TEST_F(LibraryWithHub, AVariantIsFetchedVerifiedAndRecordedWithTheHubsCommits)
{
    // The two repositories report different commits, so a receipt that mixed them up would fail
    // below.
    server.setRepoCommit(QStringLiteral("ollowin/Qwen-Image-2.1-GGUF"), QString(40, u'a'));
    server.setRepoCommit(QStringLiteral("Comfy-Org/Qwen-Image-2.1"), QString(40, u'b'));
    QwenImageLibrary library(hubOptions());
    library.download(QwenImageVariant::q4K);
    // Results arrive through the event loop, so the state is read only after this wait has let
    // them land.
    ASSERT_TRUE(waitForDownload(library));
    ASSERT_EQ(library.state(QwenImageVariant::q4K), QwenDownloadState::installed());
    EXPECT_EQ(readFile(local(catalogue.vae)), QByteArray("autoencoder"));
    const auto receipt = readQwenInstallReceipt(library.receiptPath(QwenImageVariant::q4K));
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->commits.at(QStringLiteral("ollowin/Qwen-Image-2.1-GGUF")), QString(40, u'a'));
    EXPECT_EQ(receipt->commits.at(QStringLiteral("Comfy-Org/Qwen-Image-2.1")), QString(40, u'b'));
    // The recorded size is the tiny row's 11 bytes.
    EXPECT_EQ(receipt->files.at(catalogue.vae.filename), 11);

    // q6K shares the encoder and the autoencoder; its transformer is not on the hub.
    library.download(QwenImageVariant::q6K);
    ASSERT_TRUE(waitForDownload(library));
    EXPECT_TRUE(
        library.state(QwenImageVariant::q6K)
            .message.startsWith(QStringLiteral(
                "The download failed: qwen_image_2.1-Q6_K.gguf: the model file was not found (HTTP 404).")))
        << library.state(QwenImageVariant::q6K).message.toStdString();
    // The failed q6K download must not disturb q4K, although the two share files.
    EXPECT_EQ(library.state(QwenImageVariant::q4K), QwenDownloadState::installed());
}

TEST_F(LibraryWithHub, PinnedFilesAreCheckedAgainstTheirDigest)
{
    // The hub reports a commit that differs from the catalogue's revision. The receipt must record
    // the revision, unlike the variant receipts, which take the hub's commit.
    server.setRepoCommit(catalogue.turboAdapter.repositoryID, QString(40, u'c'));
    QwenImageLibrary library(hubOptions());
    library.downloadTurboAdapter();
    ASSERT_TRUE(waitForDownload(library));
    EXPECT_EQ(library.turboState(), QwenDownloadState::installed());
    const auto receipt = readQwenInstallReceipt(library.turboReceiptPath());
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->commits.at(catalogue.turboAdapter.repositoryID), catalogue.turboAdapter.revision);
    EXPECT_EQ(receipt->checksum(catalogue.turboAdapter.filename), catalogue.turboAdapter.sha256);

    // The size matches here, so the digest alone makes this download fail.
    library.downloadExtra(catalogue.tinyVAE, {});
    ASSERT_TRUE(waitForDownload(library));
    EXPECT_EQ(library.extraState(catalogue.tinyVAE),
              QwenDownloadState::failed(
                  QwenImageEngineError::modelCorrupted(catalogue.tinyVAE.filename).message()));
    // A file that fails its check must not be left under its final name, where a later look at the
    // folder could take it for a complete one.
    EXPECT_FALSE(QFile::exists(local(catalogue.tinyVAE)));
}
