#pragma once

// FastImageLibrary: the Fast DiT weights on disk, as an observable model for the GUI thread. For
// each FastImageModel it knows whether its three files (diffusion transformer, the Qwen3-4B text
// encoder both models share, autoencoder) are installed, partly present, downloading or failed;
// it downloads a model's missing files with one progress figure for the whole set, writes the
// receipt that marks the set installed, and deletes a model's files without taking away the
// text encoder while the other model is installed.
//
// Threading: construct it, call it and read it on the GUI thread only. The transfer runs on the
// background pool; its progress and its end come back as queued calls, so the GUI thread must run
// its event loop for them to land. Every setter emits its change signal only when the value
// really changes.
//
// Folder: Models/FastImage under the application support folder it is given. It holds every
// catalogue file under its local name (the text encoder once for both models), the receipts
// ".receipt-<model raw value>.json" and the downloader's resume data.
//
// A model counts as installed only while its three files have exactly the catalogue sizes and its
// receipt lists those sizes. refresh() reads sizes and receipts only, never a digest: each file's
// SHA-256 is checked once, by the downloader, when it is fetched. One download runs at a time;
// every download and delete ends with refresh(). Files already complete and the downloader's
// resume data survive a failed or cancelled download, so the next download fetches only what is
// missing and resumes the unfinished file.

#include "core/FastImageTypes.h"
#include "platform/Expected.h"
#include "platform/FreeSpace.h"
#include "workers/qwen/QwenDownloadState.h"
#include "workers/qwen/QwenImageEngineError.h"
#include "workers/qwen/QwenInstallReceipt.h"
#include "workers/qwen/QwenWeightFetcher.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <map>
#include <memory>

namespace vm {

class FastImageLibrary : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::map<vm::FastImageModel, vm::QwenDownloadState> states READ states NOTIFY statesChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY isDownloadingChanged)
    Q_PROPERTY(double availableSpaceGB READ availableSpaceGB NOTIFY availableSpaceGBChanged)

public:
    struct Options {
        QString applicationSupport; // the application's own folder ("…/Vellumark"); empty: the user's
        FastImageCatalogue catalogue = FastImageCatalogue::standard();
        QUrl hubBase; // empty: QwenImageFile::hubBaseAddress()
        // The seams below default to the program's own: the hub downloader and the volume of the
        // model folder.
        QwenWeightFetcherFactory makeFetcher;
        std::shared_ptr<const FreeSpaceProvider> freeSpace;
    };

    // Both rebuild every state from the disk before they return. The first uses the user's
    // folders and the hub.
    FastImageLibrary();
    explicit FastImageLibrary(Options options, QObject *parent = nullptr);
    ~FastImageLibrary() override;

    const FastImageCatalogue &catalogue() const { return m_options.catalogue; }
    QString modelFolder() const;
    QString localPath(const QwenImageFile &file) const; // the row's copy in the model folder
    QString receiptPath(FastImageModel model) const;

    // Observed state.
    const std::map<FastImageModel, QwenDownloadState> &states() const { return m_states; }
    bool isDownloading() const { return m_isDownloading; }
    double availableSpaceGB() const { return m_availableSpaceGB; }

    // The model's entry in states(), or notDownloaded. A model renders only when installed.
    QwenDownloadState state(FastImageModel model) const;

    // Rebuilds the states from the disk and measures the free space; never fails.
    void refresh();

    // Bytes that must be free before the model's download starts: the catalogue size of every file
    // that is not complete (a file of the wrong size counts in full), plus a tenth of that above
    // 9,999,999,999 bytes, else plus 1,000,000,000.
    std::int64_t requiredFreeBytes(FastImageModel model) const;
    // The same in whole units of 2^30 bytes, rounded up: what the model card and the space
    // sentence show ("8 GB").
    std::int64_t requiredFreeGB(FastImageModel model) const;
    // Free space of the volume that will hold the model folder, in units of 2^30 bytes; 0 when it
    // cannot be read.
    double currentAvailableSpaceGB() const;

    // Starts the download of the model's missing files, or records in its state why it could not
    // start; returns at once. Ignored while any download of this library runs.
    void download(FastImageModel model);
    // Ends the running download, keeping its resume data; the download finishes as cancelled.
    // Does nothing when none runs.
    void cancelDownload();
    // Removes the model's receipt and those of its files that no other installed model uses, with
    // their resume data, on a thread of its own, then refreshes. Refused with a sentence while a
    // download runs (nothing is removed); a removal that fails is reported after a refresh, so the
    // states show what is left. Downloads do not start while a delete runs.
    QFuture<Status<QwenFailure>> deleteModel(FastImageModel model);

signals:
    void statesChanged();
    void isDownloadingChanged();
    void availableSpaceGBChanged();
    // After any property changed, following its own signal.
    void changed();

private:
    struct Bridge;

    void setStates(std::map<FastImageModel, QwenDownloadState> states);
    void setState(FastImageModel model, const QwenDownloadState &state);
    void setIsDownloading(bool downloading);
    void setAvailableSpaceGB(double gigabytes);

    bool isComplete(const QwenImageFile &file) const;
    bool isInstalledOnDisk(FastImageModel model) const;
    // Whether another model's set holds the same file (the shared text encoder).
    bool isShared(const QwenImageFile &file, FastImageModel model) const;
    QwenInstallReceipt receiptFor(FastImageModel model) const;
    void applyProgress(FastImageModel model, std::int64_t base, std::int64_t total, const QString &filename,
                       std::int64_t written);
    void finish(FastImageModel model, const Status<QwenFailure> &result);

    Options m_options;
    std::shared_ptr<Bridge> m_bridge;
    std::shared_ptr<QwenWeightFetcher> m_downloader;

    std::map<FastImageModel, QwenDownloadState> m_states;
    bool m_isDownloading = false;
    int m_deletions = 0; // running
    double m_availableSpaceGB = 0;
};

} // namespace vm
