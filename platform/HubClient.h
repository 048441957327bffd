#pragma once

#include "platform/Expected.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace vm {

// Why a hub operation failed. `status` carries the HTTP status of `httpStatus`, so callers that
// word their own sentences per status can do so; `subject` is the repository id or the file path
// the failure concerns; `detail` holds the transport's or the file system's own words.
struct HubError {
    enum class Kind {
        invalidRepositoryId, // not an "owner/name" id that can be used as a relative folder
        invalidPath,         // a file path that is absolute, empty or leaves the repository
        cancelled,           // the stop token fired or abort() was called
        httpStatus,          // the hub answered with a status outside 200–299
        network,             // connection refused, dropped, timed out, TLS failure …
        sizeMismatch,        // the body was not as long as the hub said
        checksumMismatch,    // the body does not have the SHA-256 the hub gave for it
        fileSystem,          // a folder or file under the download root could not be written
        badResponse,         // a listing that is not the hub's JSON, a broken redirect
    };
    Kind kind = Kind::network;
    int status = 0;
    QString subject;
    QString detail;

    bool operator==(const HubError &) const = default;
};

// The sentence for an error, fit to follow "<repository id>: ".
QString message(const HubError &error);

// One progress report of a snapshot. The units are bytes of the files fetched in this snapshot
// (files already present count as done); `fraction` never falls between two reports of one
// snapshot and is exactly 1 in the last.
struct HubProgress {
    double fraction = 0;
    qint64 completedUnits = 0;
    qint64 totalUnits = 0;
    std::optional<double> bytesPerSecond; // absent until enough data has arrived to measure it

    bool operator==(const HubProgress &) const = default;
};
using HubProgressHandler = std::function<void(const HubProgress &)>;

// One file of a repository listing. Size and digests are given by the hub when asked for them.
struct HubFileEntry {
    QString path;
    std::optional<qint64> size;
    std::optional<QString> sha256; // lower-case hex, for files stored through LFS
    std::optional<QString> blobId; // the git object id (SHA-1 of "blob <size>\0" + content)

    bool operator==(const HubFileEntry &) const = default;
};

// A small client of the model hub: where a repository lives on disk, what files it holds at
// "main", and a download of chosen files at "main". Every operation blocks and runs its own
// event loop in the calling thread, so call it from a worker thread (or a test's main thread),
// never from the GUI thread. Progress handlers are called on that same thread.
//
// A fetched file is written under a hidden ".download-<UUID>" name in its destination folder,
// checked against the listing (its size always, and its SHA-256 or git object id; a body is
// cut off the moment it passes the listed size) and against the hub's SHA-256 headers, and only
// then renamed onto its name: an interrupted or damaged download never leaves a file under the
// final name, and a file the listing does not give with a size is not written at all. A
// snapshot that finds no other running in the repository folder first removes the staging files
// of crashed runs. Folders inside the repository folder are never reached through a symbolic
// link. Only the paths the caller asks for are ever written; names sent by the server are never
// turned into paths. No access token is sent.
class HubClient {
public:
    struct Options {
        QUrl endpoint;        // empty: HF_ENDPOINT, else the public hub
        QString downloadRoot; // empty: Paths::fromEnvironment().hubDownloadFolder()
        // A transfer that receives nothing for this long fails.
        std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
        int maximumRedirects = 10;
    };

    HubClient();
    explicit HubClient(Options options);
    HubClient(const QString &downloadRoot, const QUrl &endpoint = {});
    ~HubClient();
    HubClient(const HubClient &) = delete;
    HubClient &operator=(const HubClient &) = delete;

    static QUrl defaultEndpoint();         // "https://huggingface.co"
    static QUrl endpointFromEnvironment(); // HF_ENDPOINT when it is an http(s) URL, else the default

    QUrl endpoint() const;
    QString downloadRoot() const;

    // The download root + the repository id as a relative path. Ids with "..", "." or empty
    // components, absolute ids, and characters the hub does not allow in ids are refused.
    Expected<QString, HubError> localFolder(const QString &repositoryId) const;

    // The repository's files at "main", with sizes and digests where the hub gives them.
    Expected<std::vector<HubFileEntry>, HubError> listFileEntries(const QString &repositoryId,
                                                                  std::stop_token stop = {}) const;
    // Only the file names, in the hub's order.
    Expected<QStringList, HubError> listFiles(const QString &repositoryId, std::stop_token stop = {}) const;

    // Fetches the given paths of the repository at "main" into localFolder(repositoryId), each at
    // its relative path, one after another. A file already on disk whose size and digest match
    // the listing is kept and not fetched again. Returns the local folder.
    Expected<QString, HubError> snapshot(const QString &repositoryId, const QStringList &paths,
                                         const HubProgressHandler &progress = {},
                                         std::stop_token stop = {}) const;
    // The same with the listing the caller fetched already (listFileEntries), so that one
    // download asks the hub for it once.
    Expected<QString, HubError> snapshot(const QString &repositoryId, const QStringList &paths,
                                         std::vector<HubFileEntry> listing,
                                         const HubProgressHandler &progress = {},
                                         std::stop_token stop = {}) const;

    // Stops every running and later operation of this client (from any thread); they end with
    // a `cancelled` error. There is no way back: make a new client for new work.
    void abort();

private:
    struct Shared;
    Options m_options;
    std::shared_ptr<Shared> m_shared;
};

// True for a relative path of non-empty components other than "." and "..".
bool isSafeRelativePath(const QString &path);
// True for a repository id the hub accepts ("name" or "owner/name", letters, digits, "-", "_", ".").
bool isValidRepositoryId(const QString &repositoryId);

} // namespace vm
