/*
 * Lays out a complete studio on disk for one test and hands its model everything it would
 * otherwise take from the machine. A test creates a StudioWorld, places weights, receipts and the
 * worker with the install methods, then builds its model from services() and libraryOptions().
 * Files and options both follow the world's catalogue fields, so a change to a catalogue belongs
 * before either is used. The clock and the seed source point back into the world, which must
 * therefore outlive whatever calls them. WorkerScenario has to be alive when the worker starts,
 * and StateLog records only what happens after it is created.
 */
#pragma once

// What the worker studio tests share: a temporary root with its paths, user defaults, history
// store and panels; a clock that moves one second per reading; a Qwen catalogue of tiny files
// whose weights can be laid out installed (sparse files of the catalogue sizes and the receipts
// the library reads); and the stand-in worker installed where the library runs it from.

#include "core/FastImageTypes.h"
#include "core/HistoryStore.h"
#include "platform/Async.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "tests/support/Waiting.h"
#include "tests/workspace/FakeFileDialogs.h"
#include "workers/qwen/QwenImageLibrary.h"
#include "workers/qwen/QwenInstallReceipt.h"
#include "workspace/WorkerStudioModel.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace vm::test {

inline constexpr std::int64_t gib = 1LL << 30;
// The build has to define the folder as a string literal, since it is joined to the program's name
// at compile time.
inline const QString fakeWorker = QStringLiteral(VELLUMARK_TEST_PROGRAMS "/fake_sd_cli");
// The same commit stands in the last line of the help text below; change both together.
inline const QString workerCommit = QStringLiteral("1a2b3c4d");
inline const QByteArray capableWorkerHelp = "usage: sd-cli [options]\n  --sigmas\n  --lora-apply-mode\n"
                                            "features: qwen21-split-mlp-lora-v1\nsd-cli commit 1a2b3c4d\n";

// The stand-in worker's scenario: it runs with this process's environment.
class WorkerScenario {
public:
    explicit WorkerScenario(const QString &json) { qputenv("FAKE_SD_SCENARIO", json.toUtf8()); }
    ~WorkerScenario() { qunsetenv("FAKE_SD_SCENARIO"); }
    // A copy would clear the variable when destroyed, while the original still needed it.
    WorkerScenario(const WorkerScenario &) = delete;
    WorkerScenario &operator=(const WorkerScenario &) = delete;
};

// A worker that reports every phase of a four-step render.
inline const QString renderingWorker = QStringLiteral(
    R"({"chunkDelayMs": 5, "output": ["Loading model from transformer.gguf", "get_learned_condition done",
        "|=====>     | 1/4 - 1.10s/it", "|========>  | 2/4 - 1.10s/it", "|==========>| 4/4 - 1.00s/it",
        "sampling completed, taking 4.2s", "save image to output"]})");

// Qt events are handled while waiting, so signals, timers and process output still arrive. Returns
// false if the condition does not hold in time.
inline bool waitFor(const std::function<bool()> &condition, int milliseconds = kHangMilliseconds)
{
    return QTest::qWaitFor(condition, milliseconds);
}

// A file that cannot be opened gives an empty array, the same as an empty file.
inline QByteArray readFileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates (or resizes) a file of `bytes` bytes without writing them.
inline void makeSparseFile(const QString &path, std::int64_t bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    // Truncating first drops older content, so the whole file reads as zeros. A failed ASSERT
    // leaves only this helper; the calling test goes on.
    ASSERT_TRUE(file.resize(bytes)) << path.toStdString();
}

// Every Qwen row a few bytes long; the turbo adapter's digest is that of its real bytes, since the
// engine checks it.
inline QwenWeightCatalogue tinyQwenCatalogue()
{
    // Starts from the standard rows so that file names, repositories and revisions stay as they
    // are and only the sizes shrink.
    QwenWeightCatalogue catalogue = QwenWeightCatalogue::standard();
    // Sizes count up by one per row, 11, 12, 13 and so on, through the lists and then the three
    // single files.
    std::int64_t size = 11;
    for (auto &row : catalogue.transformers)
        row.expectedBytes = size++;
    for (auto &row : catalogue.textEncoders)
        row.expectedBytes = size++;
    for (auto &row : catalogue.qwenTurboTransformers)
        row.expectedBytes = size++;
    catalogue.vae.expectedBytes = size++;
    catalogue.mmproj.expectedBytes = size++;
    catalogue.tinyVAE.expectedBytes = size++;
    // Size and digest describe the 40 letters "a" that installTurboAdapter() writes; the two
    // places must change together.
    catalogue.turboAdapter.expectedBytes = 40;
    catalogue.turboAdapter.sha256 = QString::fromLatin1(
        QCryptographicHash::hash(QByteArray(40, 'a'), QCryptographicHash::Sha256).toHex());
    return catalogue;
}

// Both Fast DiT models' rows a few bytes long.
inline FastImageCatalogue tinyFastCatalogue()
{
    FastImageCatalogue catalogue = FastImageCatalogue::standard();
    catalogue.diffusionFiles[0].expectedBytes = 31;
    catalogue.diffusionFiles[1].expectedBytes = 32;
    catalogue.textEncoder.expectedBytes = 33;
    catalogue.vaeFiles[0].expectedBytes = 34;
    catalogue.vaeFiles[1].expectedBytes = 35;
    return catalogue;
}

// A temporary world for one test.
class StudioWorld {
public:
    // The temporary folder is declared last, so it exists only once the body runs. That is why
    // everything derived from its path is assigned here and not in member initialisers.
    StudioWorld()
    {
        EXPECT_TRUE(m_root.isValid());
        paths = Paths::underRoot(m_root.path());
        settings = std::make_shared<Settings>(paths.settingsFile());
        historyStore = std::make_shared<HistoryStore>(paths.imageHistoryFolder());
        dialogs = std::make_shared<FakeFileDialogs>();
    }

    // Each call hands out the same settings, history store and dialogs, so a second model built
    // from this world sees what the first one stored.
    WorkerStudioModel::Services services(std::int64_t memoryBytes = 64 * gib)
    {
        WorkerStudioModel::Services services;
        services.historyStore = historyStore;
        services.hardwareProfile = {QStringLiteral("Test CPU"), memoryBytes, 0};
        services.paths = paths;
        services.settings = settings;
        services.fileDialogs = dialogs;
        // The counter is raised before it is used: the first reading is one second after the
        // epoch, the next two. Services from the same world share it, so no two readings are
        // equal.
        services.clock = [this] {
            return std::chrono::system_clock::time_point{} + std::chrono::seconds(++ticks);
        };
        // Reads the field at each call, so a test can change the seed between two renders.
        services.randomSeed = [this] { return randomSeed; };
        return services;
    }

    QwenImageLibrary::Options libraryOptions() const
    {
        QwenImageLibrary::Options options;
        options.catalogue = catalogue;
        // Nothing in this class creates this file, so the only worker on disk is the one from
        // installWorker().
        options.bundledEngine = m_root.filePath("no-bundled-worker");
        // Answers with the fixed help text whatever path is asked about, without starting a
        // process.
        options.probe = [](const QString &) {
            return EngineProbe{QString::fromLatin1(capableWorkerHelp), {}};
        };
        return options;
    }

    // The history folder's files.
    QStringList historyFiles() const
    {
        // Hidden files are listed too, so a leftover dot file makes a comparison fail.
        return QDir(paths.imageHistoryFolder()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QString root() const { return m_root.path(); }
    // A reference picture's file in the test's folder, made on first use.
    QString ref(const QString &name) const
    {
        const QString path = m_root.filePath("refs/" + name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.exists()) {
            // Opening for writing is enough to create the file, which stays empty. An existing one
            // keeps its content.
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
        return path;
    }
    QString modelFolder() const { return paths.applicationSupport + "/Models/Qwen-Image-2.1"; }

    // The stand-in worker where the library runs it from; refreshEngine() then finds it ready.
    void installWorker() const
    {
        const QString installed = paths.applicationSupport + "/Engines/sdcpp/bin/sd-cli";
        QDir().mkpath(QFileInfo(installed).path());
        // QFile::copy() refuses to overwrite, so an earlier worker has to go first.
        QFile::remove(installed);
        ASSERT_TRUE(QFile::copy(fakeWorker, installed));
        QFile::setPermissions(installed, QFile::permissions(installed) | QFile::ExeOwner);
    }

    // Only name and size follow the catalogue; the content is zeros and does not fit a row's
    // digest.
    void placeFile(const QwenImageFile &file) const
    {
        makeSparseFile(modelFolder() + '/' + file.filename, file.expectedBytes);
    }

    void writeReceipt(const QString &name, const std::vector<QwenImageFile> &files) const
    {
        QwenInstallReceipt receipt;
        receipt.variant = name;
        std::map<QString, QString> checksums;
        for (const QwenImageFile &file : files) {
            receipt.files[file.filename] = file.expectedBytes;
            // Keyed by repository: several files from one repository share a single entry, and the
            // last one's revision stays.
            receipt.commits[file.repositoryID] = file.revision;
            if (file.sha256)
                checksums[file.filename] = *file.sha256;
        }
        // With no digest in any row the field stays unset instead of holding an empty map.
        if (!checksums.empty())
            receipt.checksums = checksums;
        receipt.installedAt = std::chrono::system_clock::now();
        ASSERT_TRUE(writeQwenInstallReceipt(modelFolder() + "/.receipt-" + name + ".json", receipt,
                                            ReceiptLayout::compact)
                        .hasValue());
    }

    QString fastModelFolder() const { return paths.applicationSupport + "/Models/FastImage"; }

    // This receipt lists sizes only, without commits or checksums.
    void installFastModel(FastImageModel model) const
    {
        for (const QwenImageFile &file : fastCatalogue.files(model))
            makeSparseFile(fastModelFolder() + '/' + file.filename, file.expectedBytes);
        QwenInstallReceipt receipt;
        receipt.variant = QString::fromLatin1(rawValue(model));
        for (const QwenImageFile &file : fastCatalogue.files(model))
            receipt.files[file.filename] = file.expectedBytes;
        receipt.installedAt = std::chrono::system_clock::now();
        ASSERT_TRUE(writeQwenInstallReceipt(fastModelFolder() + "/.receipt-" + receipt.variant + ".json",
                                            receipt, ReceiptLayout::compact)
                        .hasValue());
    }

    // Files and receipt come from the same list, so the recorded sizes match those on disk.
    void installVariant(QwenImageVariant variant) const
    {
        for (const QwenImageFile &file : catalogue.files(variant))
            placeFile(file);
        writeReceipt(QString::fromLatin1(rawValue(variant)), catalogue.files(variant));
    }

    void installExtra(const QwenImageFile &file) const
    {
        placeFile(file);
        writeReceipt("extra-" + file.filename, {file});
    }

    // Places the file without a receipt, unlike the other Qwen weights here.
    void installMmproj() const { placeFile(catalogue.mmprojFile()); }

    void installTurboAdapter() const
    {
        QDir().mkpath(modelFolder());
        QFile adapter(modelFolder() + '/' + catalogue.turboAdapterFile().filename);
        ASSERT_TRUE(adapter.open(QIODevice::WriteOnly));
        adapter.write(QByteArray(40, 'a'));
        // Closing flushes the bytes, so the file has its full 40 before the receipt vouches for
        // it.
        adapter.close();
        writeReceipt("turbo-v0.2.1-r128", {catalogue.turboAdapterFile()});
    }

    QwenWeightCatalogue catalogue = tinyQwenCatalogue();
    FastImageCatalogue fastCatalogue = tinyFastCatalogue();
    Paths paths;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<HistoryStore> historyStore;
    std::shared_ptr<FakeFileDialogs> dialogs;
    int ticks = 0;
    std::uint64_t randomSeed = 777;

private:
    QTemporaryDir m_root;
};

// Every state a model takes, in order, from now on.
class StateLog {
public:
    explicit StateLog(WorkerStudioModel &model)
    {
        // The context object ends the connection when the log is destroyed, so the model may
        // outlive it. Repeated signals with the same kind are all kept.
        QObject::connect(&model, &WorkerStudioModel::stateChanged, &m_context,
                         [this, &model] { states.push_back(model.state().kind); });
    }
    std::vector<QwenGenerationState::Kind> states;

private:
    // Declared after the list and so destroyed before it: the connection is gone by the time the
    // list is.
    QObject m_context;
};

} // namespace vm::test
