#pragma once

// QwenImageLibrary: everything the worker road keeps on disk, as an observable model for the GUI
// thread. It knows the Qwen Image 2.1 weights of each variant, the vision projector, the turbo
// LoRA adapter and the optional files (the four Qwen Turbo transformers and the tiny autoencoder)
// through small JSON receipts it writes beside them, and it installs and probes the worker.
//
// Threading: construct it, call it and read it on the GUI thread only. Downloads, hashing,
// probes and the worker install run on the background pool; their results and progress come back
// as queued calls, so the GUI thread must run its event loop for them to land. Every setter
// emits its change signal only when the value really changes.
//
// Folders, under the application support folder it is given:
//   Models/Qwen-Image-2.1   the weight files under their catalogue names, the receipts
//                           (".receipt-<variant>.json", ".receipt-turbo-v0.2.1-r128.json",
//                           ".receipt-extra-<file name>.json") and the downloader's resume data;
//   Engines/sdcpp/bin/sd-cli  the installed worker.
//
// An item counts as installed only while its receipt matches the catalogue and the files on disk
// have exactly the catalogue sizes. refresh() reads sizes and receipts only, never a digest.
// One download runs at a time; every download and delete ends with refresh(). Files already
// complete and the downloader's resume data survive a failed or cancelled download.

#include "platform/FreeSpace.h"
#include "platform/Settings.h"
#include "workers/qwen/QwenDownloadState.h"
#include "workers/qwen/QwenImageEngineError.h"
#include "workers/qwen/QwenInstallReceipt.h"
#include "workers/qwen/QwenWeightCatalogue.h"
#include "workers/qwen/QwenWeightFetcher.h"
#include "workers/qwen/QwenWorkerProbe.h"

#include <QFuture>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vm {

class QwenImageLibrary : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::map<vm::QwenImageVariant, vm::QwenDownloadState> variantStates READ variantStates NOTIFY
                   variantStatesChanged)
    Q_PROPERTY(vm::QwenEngineStatus engineStatus READ engineStatus NOTIFY engineStatusChanged)
    Q_PROPERTY(bool engineSupportsTurbo READ engineSupportsTurbo NOTIFY engineSupportsTurboChanged)
    Q_PROPERTY(bool mmprojInstalled READ mmprojInstalled NOTIFY mmprojInstalledChanged)
    Q_PROPERTY(vm::QwenDownloadState turboState READ turboState NOTIFY turboStateChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(double availableSpaceGB READ availableSpaceGB NOTIFY availableSpaceGBChanged)
    Q_PROPERTY(std::optional<vm::QwenImageVariant> verifiedVariant READ verifiedVariant NOTIFY
                   verifiedVariantChanged)
    Q_PROPERTY(
        std::map<QString, vm::QwenDownloadState> extraStates READ extraStates NOTIFY extraStatesChanged)
    Q_PROPERTY(
        std::optional<QString> bundledEngineCommit READ bundledEngineCommit NOTIFY bundledEngineCommitChanged)

public:
    struct Options {
        QString applicationSupport;           // the application's own folder ("…/Vellumark")
        std::optional<QString> bundledEngine; // the worker shipped with the application
        // Look for the worker again at each install (findWorker() for this process), so that
        // an sd-cli put on PATH after start-up is found; bundledEngine is the first answer.
        bool findsWorker = false;
        std::shared_ptr<Settings> settings; // the user defaults; the standard ones when empty
        QString temporaryFolder;            // private folder for the probes' logs
        QwenWeightCatalogue catalogue = QwenWeightCatalogue::standard();
        QUrl hubBase; // empty: QwenImageFile::hubBaseAddress()
        // The seams below default to the program's own: the hub downloader, its file check, the
        // volume of the model folder, and the worker probe with its 5-second limit.
        QwenWeightFetcherFactory makeFetcher;
        QwenFileVerifier verifyFile;
        std::shared_ptr<const FreeSpaceProvider> freeSpace;
        std::function<EngineProbe(const QString &executable)> probe;
    };

    explicit QwenImageLibrary(Options options, QObject *parent = nullptr);
    ~QwenImageLibrary() override;

    // The worker that an engine install copies: findWorker() for this process.
    static QString defaultBundledEngine();
    // The path in VELLUMARK_SD_CLI when set; else the shipped worker,
    // <prefix>/libexec/vellumark/sd-cli beside the application's binary folder, when it is
    // there; else an sd-cli on the PATH; else the shipped worker's path.
    static QString findWorker(const QProcessEnvironment &environment, const QString &applicationFolder);
    // Why an install found no worker to copy: where it looked and what the user can do.
    static QString workerNotFound(const QProcessEnvironment &environment, const QString &applicationFolder);

    const QwenWeightCatalogue &catalogue() const { return m_options.catalogue; }
    QString modelFolder() const;
    QString enginesFolder() const;
    QString installedEngine() const; // enginesFolder()/bin/sd-cli
    // Whether a worker was ever installed (it may still fail its check).
    bool hasInstalledEngine() const;
    const std::optional<QString> &bundledEngine() const { return m_options.bundledEngine; }

    // Observed state.
    const std::map<QwenImageVariant, QwenDownloadState> &variantStates() const { return m_variantStates; }
    const QwenEngineStatus &engineStatus() const { return m_engineStatus; }
    bool engineSupportsTurbo() const { return m_engineSupportsTurbo; }
    bool mmprojInstalled() const { return m_mmprojInstalled; }
    const QwenDownloadState &turboState() const { return m_turboState; }
    bool isDownloading() const { return m_isDownloading; }
    double availableSpaceGB() const { return m_availableSpaceGB; }
    std::optional<QwenImageVariant> verifiedVariant() const { return m_verifiedVariant; }
    const std::map<QString, QwenDownloadState> &extraStates() const { return m_extraStates; }
    const std::optional<QString> &bundledEngineCommit() const { return m_bundledEngineCommit; }
    // Ready with a commit that differs, as text, from the shipped worker's known commit.
    bool engineUpdateAvailable() const;

    QwenDownloadState state(QwenImageVariant variant) const;
    QwenDownloadState extraState(const QwenImageFile &file) const;
    // The optional files: the four Qwen Turbo transformers, then the tiny autoencoder.
    std::vector<QwenImageFile> extraFiles() const { return catalogue().extraFiles(); }

    // Rebuilds every state from the disk; never fails. May start a background probe.
    void refresh();

    std::int64_t bytesOnDisk(QwenImageVariant variant) const;
    // The bytes on disk of the variant's files that no other variant uses.
    std::int64_t ownBytesOnDisk(QwenImageVariant variant) const;
    QString receiptPath(QwenImageVariant variant) const;
    QString extraReceiptPath(const QwenImageFile &file) const;
    QString turboReceiptPath() const;
    QString localPath(const QwenImageFile &file) const; // the row's copy in the model folder
    // The size of a regular file; 0 when it is missing, not a regular file or unreadable.
    static std::int64_t fileSize(const QString &path);
    // Free space of the volume that will hold the model folder, in units of 2^30 bytes; 0 when
    // it cannot be read.
    double currentAvailableSpaceGB() const;

    // Variant weights.
    std::int64_t requiredFreeBytes(QwenImageVariant variant, bool includingProjector = false) const;
    // Starts the download, or records why it cannot start in the variant's state; returns at once.
    void download(QwenImageVariant variant, bool includingProjector = false);
    // Removes the variant's files that no other installed item uses, then its receipt, on a
    // thread of its own (they can be tens of gigabytes); the result comes after a refresh.
    // Downloads do not start while a delete runs.
    QFuture<Status<QwenFailure>> deleteVariant(QwenImageVariant variant);

    // Turbo adapter and optional files.
    void downloadTurboAdapter();
    // Fetches whatever of the file and its companions is missing.
    void downloadExtra(const QwenImageFile &file, const std::vector<QwenImageFile> &companions);
    // The same for an optional file and its receipt.
    QFuture<Status<QwenFailure>> deleteExtra(const QwenImageFile &file);
    bool isQwenTurboInstalled(QwenImageVariant variant) const;

    // Ends the running download; it finishes as cancelled. Does nothing when none runs.
    void cancelDownload();

    // Worker.
    void refreshEngine();
    void installEngine();
    void recordRenderVerification(QwenImageVariant variant);
    // Copies the worker to a staging name beside `to`, makes it executable, probes it and renames
    // it onto `to` only when it answers with every capability marker. Returns its help text.
    static Expected<QString, QwenFailure>
    installWorker(const QString &from, const QString &to,
                  const std::function<EngineProbe(const QString &)> &probe);

signals:
    void variantStatesChanged();
    void engineStatusChanged();
    void engineSupportsTurboChanged();
    void mmprojInstalledChanged();
    void turboStateChanged();
    void isDownloadingChanged();
    void availableSpaceGBChanged();
    void verifiedVariantChanged();
    void extraStatesChanged();
    void bundledEngineCommitChanged();
    // After any property changed, following its own signal.
    void changed();

private:
    struct Bridge;
    enum class ItemKind { variant, turboAdapter, extra };
    struct Item {
        ItemKind kind = ItemKind::variant;
        QwenImageVariant variant = QwenImageVariant::q4K;
        QString extraFilename;
    };
    struct Transfer;

    void setVariantStates(std::map<QwenImageVariant, QwenDownloadState> states);
    void setVariantState(QwenImageVariant variant, const QwenDownloadState &state);
    void setEngineStatus(const QwenEngineStatus &status);
    void setEngineSupportsTurbo(bool supported);
    void setMmprojInstalled(bool installed);
    void setTurboState(const QwenDownloadState &state);
    void setIsDownloading(bool downloading);
    void setAvailableSpaceGB(double gigabytes);
    void setVerifiedVariant(std::optional<QwenImageVariant> variant);
    void setExtraStates(std::map<QString, QwenDownloadState> states);
    void setExtraState(const QString &filename, const QwenDownloadState &state);
    void setBundledEngineCommit(std::optional<QString> commit);

    QwenDownloadState itemState(const Item &item) const;
    void setItemState(const Item &item, const QwenDownloadState &state);
    bool isComplete(const QwenImageFile &file) const;
    bool variantReceiptMatches(QwenImageVariant variant) const;
    bool turboReceiptMatches() const;
    bool extraReceiptMatches(const QwenImageFile &file) const;
    QwenDownloadState stateFromDisk(std::int64_t bytes) const;
    // Measures the free space and stores it; true when at least `need` bytes are free.
    bool measureSpaceFor(std::int64_t need);

    // The compact receipt of the turbo adapter or an optional file: its size, pinned revision and,
    // when the catalogue has one, its digest.
    static Status<QwenFailure> writeOptionalReceipt(const QString &path, const QString &variant,
                                                    const QwenImageFile &file);
    void start(const Item &item, Transfer transfer);
    void finish(const Item &item, const Status<QwenFailure> &result);
    void applyProgress(const Item &item, std::int64_t base, std::int64_t total, const QString &filename,
                       std::int64_t written);

    Options m_options;
    std::shared_ptr<Bridge> m_bridge;
    std::shared_ptr<QwenWeightFetcher> m_downloader;
    std::uint64_t m_probeGeneration = 0;

    std::map<QwenImageVariant, QwenDownloadState> m_variantStates;
    QwenEngineStatus m_engineStatus;
    bool m_engineSupportsTurbo = false;
    bool m_mmprojInstalled = false;
    QwenDownloadState m_turboState;
    bool m_isDownloading = false;
    int m_deletions = 0; // running
    double m_availableSpaceGB = 0;
    std::optional<QwenImageVariant> m_verifiedVariant;
    std::map<QString, QwenDownloadState> m_extraStates;
    std::optional<QString> m_bundledEngineCommit;
};

// The settings key of the variant that last rendered successfully.
inline constexpr const char *renderVerificationKey = "QwenImage21.RenderVerification";

} // namespace vm
