#pragma once

// A FastImageLibrary in a temporary folder with the weight libraries' test seams: free space the
// test sets and a fetcher that places sparse files of the catalogue size (or fails, or holds a
// file until it is cancelled).

#include "tests/support/Waiting.h"
#include "tests/workers/qwen/QwenLibraryTestSupport.h"
#include "workers/fast/FastImageLibrary.h"
#include "workers/qwen/QwenFileDownloader.h"

namespace vm::test {

inline const QString zTransformer = QStringLiteral("z_image_turbo-Q4_K.gguf");
inline const QString fluxTransformer = QStringLiteral("flux-2-klein-4b-Q8_0.gguf");
inline const QString sharedEncoder = QStringLiteral("Qwen3-4B-Q4_K_M.gguf");
inline const QString zVae = QStringLiteral("flux1-ae.safetensors");
inline const QString fluxVae = QStringLiteral("flux2-vae.safetensors");
// The catalogue's sizes: each model's three files together, and the text encoder they share.
inline constexpr std::int64_t zTotal = 6'696'836'004;
inline constexpr std::int64_t fluxTotal = 7'134'122'044;
inline constexpr std::int64_t encoderBytes = 2'497'281'312;

class FastLibraryFixture : public ::testing::Test {
protected:
    QTemporaryDir root;
    std::shared_ptr<FakeFreeSpace> freeSpace = std::make_shared<FakeFreeSpace>();
    std::shared_ptr<FetchScript> script = std::make_shared<FetchScript>();
    FastImageCatalogue catalogue = FastImageCatalogue::standard();

    QString support() const { return root.path() + QStringLiteral("/support"); }
    QString modelFolder() const { return support() + QStringLiteral("/Models/FastImage"); }
    QString local(const QString &filename) const { return modelFolder() + u'/' + filename; }
    QString local(const QwenImageFile &file) const { return local(file.filename); }

    void placeComplete(const QwenImageFile &file) { makeSparseFile(local(file), file.expectedBytes); }
    void placeModel(FastImageModel model)
    {
        for (const QwenImageFile &file : catalogue.files(model))
            placeComplete(file);
    }

    FastImageLibrary::Options options()
    {
        FastImageLibrary::Options options;
        options.applicationSupport = support();
        options.catalogue = catalogue;
        options.makeFetcher = [script = script] { return std::make_shared<FakeFetcher>(script); };
        options.freeSpace = freeSpace;
        return options;
    }

    std::unique_ptr<FastImageLibrary> makeLibrary() { return std::make_unique<FastImageLibrary>(options()); }

    // Lets queued results land until the library's download has ended.
    static bool waitForDownload(FastImageLibrary &library)
    {
        return QTest::qWaitFor([&] { return !library.isDownloading(); }, kHangMilliseconds);
    }

    // Installs a model through the library (the fake fetcher places its files).
    void install(FastImageLibrary &library, FastImageModel model)
    {
        library.download(model);
        ASSERT_TRUE(waitForDownload(library));
        ASSERT_EQ(library.state(model), QwenDownloadState::installed());
    }
};

} // namespace vm::test
