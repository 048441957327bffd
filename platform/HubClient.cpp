/*
 * Lists the files of a model repository over HTTP and downloads chosen ones into a local folder. A
 * snapshot checks the names, takes a shared lock on the folder, then handles one file at a time: a
 * copy matching the listed digest is kept, else the body goes to a staging file, is checked for
 * length and digests, and is renamed into place. Failures come back as HubError values, which
 * message() words for the user. Files finished before a failure stay, so a later snapshot can keep
 * them. Calls block their thread until done or stopped by the caller's token or abort().
 */
#include "platform/HubClient.h"
#include <QCoreApplication>

#include "platform/Json.h"
#include "platform/Paths.h"
#include "platform/RegularFile.h"
#include "platform/Transfer.h"
#include "platform/Uuid.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vm {

// One stop source for the whole client. Each Fetcher gets its token next to the caller's, so
// abort() reaches the operations running at that moment.
struct HubClient::Shared {
    std::stop_source abortSource;
};

namespace {

// 64 MiB, or 67,108,864 bytes. The listing is held in memory as a whole, so fetchListing refuses
// the chunk that would take it past this size.
constexpr qint64 maximumListingBytes = qint64(64) << 20;
constexpr auto reportInterval = std::chrono::milliseconds(100);
constexpr auto rateWindow = std::chrono::seconds(2);
// Over a shorter span the rate is left out, since dividing by a few milliseconds would make it
// jump wildly.
constexpr auto minimumRateSpan = std::chrono::milliseconds(100);
// snapshot() names its staging files with this prefix and removeStaleStagingFiles() finds them by
// it, so the two must keep using the same one.
const QString stagingPrefix = QStringLiteral(".download-");

// Declared ahead of its definition because openFolderBeneath already needs it.
QString systemErrorText(int number);

// Listed sizes come from the server: their sum must not wrap round.
qint64 saturatingAdd(qint64 a, qint64 b)
{
    // An addition overflows only when both numbers have the same sign, so the sign of b tells
    // which end to stop at: the maximum plus 1 stays the maximum.
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

// An open file descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(Descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept
    {
        // The swap hands the old descriptor to the other object, whose destructor closes it.
        // openFolderBeneath relies on this to close each parent as it steps down.
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    int get() const { return m_fd; }
    // Gives up ownership without closing, for use once something else has taken charge of the
    // descriptor.
    int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd;
};

// Opens the folder of `relative` (a safe relative path) beneath the open folder `root`,
// creating what is missing, without following a symbolic link on the way: a link planted in
// the repository folder cannot lead a download out of it.
Expected<Descriptor, QString> openFolderBeneath(int root, const QStringList &components)
{
    // A duplicate, so that closing the result leaves the caller's root open. With no components,
    // this duplicate is what the caller gets.
    Descriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current)
        return unexpected(systemErrorText(errno));
    for (const QString &component : components) {
        const QByteArray name = QFile::encodeName(component);
        // A name that exists already is accepted here whatever it is; the openat below tells a
        // real folder from a link or a plain file.
        if (::mkdirat(current.get(), name.constData(), 0755) != 0 && errno != EEXIST)
            return unexpected(systemErrorText(errno));
        // The name is looked up in the folder held open, not from a full path, so renaming or
        // replacing a parent meanwhile does not change where the walk stands.
        Descriptor next(
            ::openat(current.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return unexpected(
                errno == ELOOP || errno == ENOTDIR
                    ? QCoreApplication::translate("vm::HubClient", "its folder “%1” is not a real folder")
                          .arg(component)
                    : systemErrorText(errno));
        current = std::move(next);
    }
    return current;
}

// Removes the staging files an earlier run left when it crashed, anywhere in the repository
// folder, without following links out of it.
void removeStaleStagingFiles(const QString &folder)
{
    namespace fs = std::filesystem;
    std::error_code code;
    // Paths are gathered first and removed after the walk, so the iterator does not run over
    // folders that are changing under it.
    std::vector<fs::path> stale;
    for (fs::recursive_directory_iterator it(nativePath(folder), code), end; !code && it != end;
         it.increment(code)) {
        const std::string name = it->path().filename().string();
        // Kept apart from the walk's own error code: a failed type check on one entry must not end
        // the loop, which stops as soon as that code is set.
        std::error_code typeCode;
        if (name.rfind(stagingPrefix.toStdString(), 0) == 0 && !it->is_directory(typeCode))
            stale.push_back(it->path());
    }
    for (const fs::path &path : stale)
        fs::remove(path, code);
}

HubError hubError(HubError::Kind kind, const QString &subject, const QString &detail = {}, int status = 0)
{
    HubError error;
    error.kind = kind;
    error.subject = subject;
    error.detail = detail;
    error.status = status;
    return error;
}

// Builds endpoint + "/" + the segments, each percent-encoded, so that no segment can add or
// remove a level of the URL path.
QUrl endpointUrl(const QUrl &endpoint, const QStringList &segments, const QString &query = {})
{
    // The endpoint may have a path of its own. Its trailing slashes go first, so "/hub/" with the
    // segments "api" and "a b" gives "/hub/api/a%20b" without a doubled slash. A slash inside a
    // segment becomes %2F.
    QByteArray path = endpoint.path(QUrl::FullyEncoded).toLatin1();
    while (path.endsWith('/'))
        path.chop(1);
    for (const QString &segment : segments)
        path += '/' + QUrl::toPercentEncoding(segment);
    // Copying the endpoint keeps its scheme, host and port. Its query and fragment are replaced,
    // and a null query string removes the "?" as well.
    QUrl url = endpoint;
    url.setPath(QString::fromLatin1(path), QUrl::StrictMode);
    url.setQuery(query.isEmpty() ? QString() : query);
    url.setFragment(QString());
    return url;
}

QString systemErrorText(int number)
{
    return QString::fromLocal8Bit(std::strerror(number));
}

// Runs GET requests one at a time in the calling thread through the shared transfer layer, until
// the caller's stop token or the client's abort fires, and words their failures as hub errors.
class Fetcher {
public:
    // Receives body bytes of the final 2xx response; an error stops the transfer.
    using Sink = std::function<std::optional<HubError>(const QByteArray &)>;

    struct Result {
        int status = 0;
        HubDigestHeaders hub;
    };

    // Both tokens go to the transfer, so either the caller's stop or the client's abort ends a
    // request.
    Fetcher(const HubClient::Options &options, std::stop_token caller, std::stop_token client)
        : m_endpoint(options.endpoint), m_transfer(limitsOf(options), caller, client)
    {
    }

    bool stopRequested() const { return m_transfer.stopRequested(); }

    // Runs one request and passes its body to the sink chunk by chunk. The result has only the
    // status and the digest headers; keeping the bytes is the sink's task. The subject names the
    // file or repository in any error.
    Expected<Result, HubError> get(const QUrl &start, const QString &subject, const Sink &sink)
    {
        Result result;
        std::optional<HubError> sinkError;
        TransferReceiver receiver;
        // Digest headers count only when they come from the endpoint's own origin. A storage host
        // that a redirect leads to cannot supply the values snapshot() checks against.
        receiver.onResponse = [&](const TransferResponse &response) {
            if (sameOrigin(response.url, m_endpoint))
                result.hub.collect(response);
            return true;
        };
        receiver.onBytes = [&](QByteArrayView bytes) {
            sinkError = sink(bytes.toByteArray());
            return !sinkError;
        };
        auto fetched = m_transfer.get(start, receiver);
        // The sink's error is looked at before the transfer's. A sink that fails stops the
        // transfer, and hubErrorOf would word that stop as a cancellation and hide the real
        // reason, such as a full disk.
        if (sinkError)
            return unexpected(*sinkError);
        if (!fetched)
            return unexpected(hubErrorOf(fetched.error(), subject));
        result.status = fetched->status;
        return result;
    }

private:
    static TransferLimits limitsOf(const HubClient::Options &options)
    {
        TransferLimits limits;
        limits.inactivity = options.idleTimeout;
        limits.maximumRedirects = options.maximumRedirects;
        return limits;
    }

    static HubError hubErrorOf(const TransferFailure &failure, const QString &subject)
    {
        using Kind = TransferFailure::Kind;
        // There is no default case, so a compiler that checks enum switches can point out a kind
        // added later. The return after the switch covers values outside the enumerators.
        switch (failure.kind) {
        case Kind::cancelled:
        case Kind::stoppedByReceiver:
            return hubError(HubError::Kind::cancelled, subject);
        case Kind::httpStatus:
            return hubError(HubError::Kind::httpStatus, subject, hubErrorText(failure.body), failure.status);
        case Kind::timedOut:
            return hubError(HubError::Kind::network, subject,
                            QCoreApplication::translate("vm::HubClient", "the hub stopped sending"));
        case Kind::network:
            return hubError(HubError::Kind::network, subject, failure.detail);
        case Kind::noHttpResponse:
            return hubError(
                HubError::Kind::network, subject,
                QCoreApplication::translate("vm::HubClient", "the server did not return an HTTP response"));
        case Kind::lengthMismatch:
            return hubError(HubError::Kind::sizeMismatch, subject, failure.detail);
        case Kind::redirectRefused:
        case Kind::tooManyRedirects:
        case Kind::unexpectedRange:
            return hubError(HubError::Kind::badResponse, subject, failure.detail);
        }
        return hubError(HubError::Kind::network, subject, failure.detail);
    }

    // Takes the "error" string from a JSON error body, cut to 300 UTF-16 units. Any other body,
    // such as an HTML page, gives an empty detail.
    static QString hubErrorText(const QByteArray &body)
    {
        if (auto json = parseJson(body); json && json->is_object()) {
            auto found = json->find("error");
            if (found != json->end() && found->is_string())
                return QString::fromStdString(found->get<std::string>()).left(300);
        }
        return {};
    }

    QUrl m_endpoint;
    Transfer m_transfer;
};

// Fetches the repository's description for the main revision and turns its "siblings" array into
// entries. The id is split at its slash, so "owner/name" becomes two URL segments and the slash is
// not encoded.
Expected<std::vector<HubFileEntry>, HubError> fetchListing(Fetcher &fetcher, const QUrl &endpoint,
                                                           const QString &repositoryId)
{
    QStringList segments{QStringLiteral("api"), QStringLiteral("models")};
    segments += repositoryId.split(u'/');
    segments += {QStringLiteral("revision"), QStringLiteral("main")};
    // The blobs parameter asks the hub to add sizes and blob ids to the file names, which the
    // checks in snapshot() depend on.
    const QUrl url = endpointUrl(endpoint, segments, QStringLiteral("blobs=true"));

    QByteArray body;
    auto sink = [&](const QByteArray &chunk) -> std::optional<HubError> {
        if (body.size() + chunk.size() > maximumListingBytes)
            return hubError(HubError::Kind::badResponse, repositoryId,
                            QCoreApplication::translate("vm::HubClient", "the file list is too large"));
        body += chunk;
        return std::nullopt;
    };
    auto fetched = fetcher.get(url, repositoryId, sink);
    if (!fetched)
        return unexpected(fetched.error());

    const auto unreadable = [&] {
        return unexpected(
            hubError(HubError::Kind::badResponse, repositoryId,
                     QCoreApplication::translate("vm::HubClient", "the file list is not the hub's JSON")));
    };
    const auto json = parseJson(body);
    if (!json || !json->is_object())
        return unreadable();
    const auto siblings = json->find("siblings");
    if (siblings == json->end() || !siblings->is_array())
        return unreadable();

    // An item without a usable name is skipped, and a malformed size or digest stays unset, so one
    // odd item does not spoil the whole list. snapshot() refuses to download a file whose entry
    // has no size.
    std::vector<HubFileEntry> entries;
    for (const Json &sibling : *siblings) {
        if (!sibling.is_object())
            continue;
        const auto name = sibling.find("rfilename");
        if (name == sibling.end() || !name->is_string())
            continue;
        HubFileEntry entry;
        entry.path = QString::fromStdString(name->get<std::string>());
        if (auto size = sibling.find("size");
            size != sibling.end() && size->is_number_integer() && *size >= 0)
            entry.size = size->get<qint64>();
        if (auto blob = sibling.find("blobId"); blob != sibling.end() && blob->is_string()) {
            const QString id = QString::fromStdString(blob->get<std::string>());
            // A SHA-1 id has 40 hex digits and a SHA-256 has 64. Both are stored in lower case
            // because ListedDigest compares them with the lower-case text of toHex().
            if (isHexDigest(id, 40))
                entry.blobId = id.toLower();
        }
        if (auto lfs = sibling.find("lfs"); lfs != sibling.end() && lfs->is_object()) {
            if (auto sha = lfs->find("sha256"); sha != lfs->end() && sha->is_string()) {
                const QString digest = QString::fromStdString(sha->get<std::string>());
                if (isHexDigest(digest, 64))
                    entry.sha256 = digest.toLower();
            }
            // Read after the plain size, so for an LFS file this one wins when both are given.
            if (auto size = lfs->find("size"); size != lfs->end() && size->is_number_integer() && *size >= 0)
                entry.size = size->get<qint64>();
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The digest the listing gives for a file's content: its SHA-256 for files stored through LFS,
// else the git object id, whose hash starts with "blob <size>\0".
class ListedDigest {
public:
    // Holds a reference to the entry, which must outlive this object. When the entry has both
    // digests, the SHA-256 is the one used.
    explicit ListedDigest(const HubFileEntry &entry)
        : m_entry(entry), m_hash(entry.sha256 ? QCryptographicHash::Sha256 : QCryptographicHash::Sha1)
    {
        // Git hashes a header before the content: for a file of 5 bytes the SHA-1 runs over "blob
        // 5", a zero byte and then the 5 bytes. The size must therefore be known before any
        // content is added.
        if (!entry.sha256 && entry.size)
            m_hash.addData("blob " + QByteArray::number(*entry.size) + '\0');
    }
    // The size is required even with a SHA-256, so callers may read the entry's size once this is
    // true.
    bool listed() const { return m_entry.size && (m_entry.sha256 || m_entry.blobId); }
    void addData(QByteArrayView bytes) { m_hash.addData(bytes); }
    bool addFile(int fd, const std::function<bool()> &stopped) { return hashDescriptor(fd, m_hash, stopped); }
    // To be asked once the whole content has been added. An entry without a usable digest gives
    // false, so a caller that wants to accept such entries has to ask listed() first.
    bool matches() const
    {
        return listed() && QString::fromLatin1(m_hash.result().toHex()) ==
                               (m_entry.sha256 ? *m_entry.sha256 : *m_entry.blobId);
    }

private:
    const HubFileEntry &m_entry;
    QCryptographicHash m_hash;
};

// Whether the file already named `name` in the open folder is the listed one. Only a digest
// can tell (a retrained weight file often keeps its size), so entries without one are always
// fetched again. A link is never taken for the file.
bool isListedCopy(int folder, const QString &name, const HubFileEntry &entry, const Fetcher &fetcher)
{
    ListedDigest digest(entry);
    if (!digest.listed())
        return false;
    // O_NONBLOCK keeps the open from hanging when the name belongs to a pipe without a writer; the
    // S_ISREG test below then turns the pipe down.
    Descriptor fd(::openat(folder, QFile::encodeName(name).constData(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // The cheap size test comes before the hashing, so a large file of the wrong length is not
    // read at all.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != *entry.size)
        return false;
    // A stop request can break off the hashing, which counts as no match. snapshot() asks for the
    // stop right afterwards and so does not start a download because of it.
    return digest.addFile(fd.get(), [&] { return fetcher.stopRequested(); }) && digest.matches();
}

// Turns byte counts into reports: the fraction never falls, reports come at most every
// reportInterval unless forced, and the rate is measured over the last rateWindow.
class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;

    // Keeps a reference to the handler, which must live as long as the meter. An empty handler is
    // allowed and gets no reports.
    ProgressMeter(const HubProgressHandler &handler) : m_handler(handler) {}

    void addTotal(qint64 bytes) { m_total = saturatingAdd(m_total, bytes); }

    // The completed bytes include copies kept from earlier runs and drive the fraction. The
    // transferred bytes are those received in this run and drive the rate, so a kept copy of many
    // gigabytes does not show up as a burst of speed.
    void update(qint64 completed, qint64 transferred, bool force)
    {
        const auto now = Clock::now();
        m_samples.push_back({now, transferred});
        // Drops the oldest sample while the next one is already at least 2 s old, so the rest
        // still spans the window. With samples at 0, 1, 2.5 and 3.2 s, the one at 0 goes and the
        // one at 1 stays, giving a span of 2.2 s.
        while (m_samples.size() > 2 && now - m_samples[1].time >= rateWindow)
            m_samples.pop_front();
        if (!m_handler || (!force && m_lastReport && now - *m_lastReport < reportInterval))
            return;
        m_lastReport = now;
        HubProgress progress;
        progress.completedUnits = completed;
        // The total is raised to the completed count if that is larger, so the units never read as
        // more than the whole.
        progress.totalUnits = std::max(m_total, completed);
        const double fraction =
            progress.totalUnits > 0 ? double(completed) / double(progress.totalUnits) : 0.0;
        // With 150 of 200 bytes the fraction is 0.75. A smaller value later leaves the previous
        // one standing, and a total of 0 gives 0 rather than a division by zero.
        m_fraction = std::max(m_fraction, std::min(fraction, 1.0));
        progress.fraction = m_fraction;
        progress.bytesPerSecond = rate();
        m_handler(progress);
    }

    // Reports 1.0 whatever came before, which update() cannot do when the files are empty and the
    // total is 0. It also ignores the report interval.
    void finish(qint64 completed)
    {
        if (!m_handler)
            return;
        HubProgress progress;
        progress.fraction = 1.0;
        progress.completedUnits = completed;
        progress.totalUnits = completed;
        progress.bytesPerSecond = rate();
        m_handler(progress);
    }

private:
    // The average between the oldest and newest samples: 4,400,000 bytes more after 2.2 s make
    // 2,000,000 bytes per second. Nothing is returned while there are too few samples or too short
    // a span.
    std::optional<double> rate() const
    {
        if (m_samples.size() < 2)
            return std::nullopt;
        const auto span = m_samples.back().time - m_samples.front().time;
        if (span < minimumRateSpan)
            return std::nullopt;
        const double seconds = std::chrono::duration<double>(span).count();
        return double(m_samples.back().bytes - m_samples.front().bytes) / seconds;
    }

    struct Sample {
        Clock::time_point time;
        qint64 bytes;
    };
    const HubProgressHandler &m_handler;
    qint64 m_total = 0;
    double m_fraction = 0;
    std::optional<Clock::time_point> m_lastReport;
    std::deque<Sample> m_samples;
};

// Removes the staging file unless it was renamed into place.
struct StagingFile {
    // Borrowed from the folder's Descriptor, not owned. That Descriptor must be destroyed after
    // this object, or the unlinkat in the destructor would have no folder to work in.
    int folder = -1;
    QByteArray name;
    bool placed = false;
    ~StagingFile()
    {
        if (!placed && !name.isEmpty())
            ::unlinkat(folder, name.constData(), 0);
    }
};

// A shared lock on the repository folder for the length of a snapshot. The first snapshot to
// find no other running clears what crashed runs left; one that finds another running leaves
// the staging files alone, as they may be that run's.
class FolderLock {
public:
    static Expected<FolderLock, QString> take(const QString &folder)
    {
        FolderLock lock;
        // The folder is opened afresh for each lock. A flock belongs to the open file, so two
        // snapshots in the same process count as two runs, just like two processes. O_CLOEXEC
        // keeps a started program from holding the lock on.
        lock.m_fd =
            Descriptor(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!lock.m_fd)
            return unexpected(systemErrorText(errno));
        // The exclusive lock is granted only when no other snapshot holds the folder, which is
        // what allows the cleanup. A refusal is no error; the cleanup is then skipped.
        if (::flock(lock.m_fd.get(), LOCK_EX | LOCK_NB) == 0)
            removeStaleStagingFiles(folder);
        // Turns an exclusive lock into a shared one, or waits while another run cleans up. This
        // run makes its staging files only after take() returns, so a cleanup by someone else
        // before that cannot hit them. A wait broken by a signal is started again.
        while (::flock(lock.m_fd.get(), LOCK_SH) != 0)
            if (errno != EINTR)
                return unexpected(systemErrorText(errno));
        return lock;
    }
    int folder() const { return m_fd.get(); }

private:
    Descriptor m_fd;
};

} // namespace

// Accepts one part or two, such as "name" or "owner/name"; an empty id fails because each part
// needs at least one character. The parts "." and ".." are refused because localFolder() appends
// the id to the download root.
bool isValidRepositoryId(const QString &repositoryId)
{
    static const QRegularExpression component(QStringLiteral("^[A-Za-z0-9._-]+$"));
    const QStringList parts = repositoryId.split(u'/');
    if (parts.size() > 2)
        return false;
    return std::all_of(parts.begin(), parts.end(), [](const QString &part) {
        return part != u"." && part != u".." && component.match(part).hasMatch();
    });
}

// Every part between slashes must be a real name: "weights/model.bin" passes, while "a//b", "a/"
// and "a/../b" fail. snapshot() uses the last part as a file name and the others as folders to
// create.
bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(u'/') || path.contains(QChar(0)))
        return false;
    const QStringList parts = path.split(u'/');
    return std::all_of(parts.begin(), parts.end(),
                       [](const QString &part) { return !part.isEmpty() && part != u"." && part != u".."; });
}

QString message(const HubError &error)
{
    const QString &subject = error.subject;
    // The separator is part of the detail, so a sentence ending in "%1%2." reads well with a
    // detail and without one.
    const QString detail = error.detail.isEmpty() ? QString() : QStringLiteral(": ") + error.detail;
    switch (error.kind) {
    case HubError::Kind::invalidRepositoryId:
        return QCoreApplication::translate("vm::HubClient", "“%1” is not a valid model repository id.")
            .arg(subject);
    case HubError::Kind::invalidPath:
        return QCoreApplication::translate("vm::HubClient",
                                           "“%1” is not a valid file path inside a model repository.")
            .arg(subject);
    case HubError::Kind::cancelled:
        return QCoreApplication::translate("vm::HubClient", "The download was cancelled.");
    case HubError::Kind::httpStatus:
        switch (error.status) {
        case 401:
        case 403:
            // Both arguments go in with one call, so a "%2" inside a file name is not taken for a
            // placeholder. The default case below gets the same effect by filling in the number
            // before the name.
            return QCoreApplication::translate(
                       "vm::HubClient",
                       "The hub refused access to %1 (HTTP %2). Open the model card and check access.")
                .arg(subject, QString::number(error.status));
        case 404:
            return QCoreApplication::translate("vm::HubClient", "The hub has no %1 (HTTP 404).").arg(subject);
        case 429:
            return QCoreApplication::translate(
                "vm::HubClient",
                "The hub is rate limiting downloads (HTTP 429). Wait a few minutes and retry.");
        default:
            return QCoreApplication::translate("vm::HubClient",
                                               "The hub answered HTTP %1 for %2. Try again later.")
                .arg(error.status)
                .arg(subject);
        }
    case HubError::Kind::network:
        // What the user can act on: offline, or a hub of their own behind HF_ENDPOINT.
        return QCoreApplication::translate(
                   "vm::HubClient",
                   "The connection to the hub failed while fetching %1%2. Check the internet "
                   "connection, or set HF_ENDPOINT.")
            .arg(subject, detail);
    case HubError::Kind::sizeMismatch:
        return QCoreApplication::translate("vm::HubClient",
                                           "The download of %1 did not have the length the hub announced%2.")
            .arg(subject, detail);
    case HubError::Kind::checksumMismatch:
        return QCoreApplication::translate(
                   "vm::HubClient", "The download of %1 does not match the checksum the hub gave for it.")
            .arg(subject);
    case HubError::Kind::fileSystem:
        return QCoreApplication::translate("vm::HubClient", "%1 could not be written%2.")
            .arg(subject, detail);
    case HubError::Kind::badResponse:
        return QCoreApplication::translate("vm::HubClient",
                                           "The hub sent an answer for %1 that could not be used%2.")
            .arg(subject, detail);
    }
    return {};
}

HubClient::HubClient() : HubClient(Options{})
{
}

// Delegates with the first two options set and the others at their defaults. An empty argument
// falls back to the environment, as in the constructor below.
HubClient::HubClient(const QString &downloadRoot, const QUrl &endpoint)
    : HubClient(Options{endpoint, downloadRoot})
{
}

// Empty options are filled in here once, so the other methods can use the endpoint and the
// download root without checking them. Later changes to the environment do not affect this client.
HubClient::HubClient(Options options) : m_options(std::move(options)), m_shared(std::make_shared<Shared>())
{
    if (m_options.endpoint.isEmpty())
        m_options.endpoint = endpointFromEnvironment();
    if (m_options.downloadRoot.isEmpty())
        m_options.downloadRoot = Paths::fromEnvironment().hubDownloadFolder();
}

HubClient::~HubClient() = default;

QUrl HubClient::defaultEndpoint()
{
    return QUrl(QStringLiteral("https://huggingface.co"));
}

// Takes HF_ENDPOINT only when it is a strictly valid http or https URL with a host. An unset
// variable, or a bare host and port without a scheme, gives the default endpoint.
QUrl HubClient::endpointFromEnvironment()
{
    const QUrl url(qEnvironmentVariable("HF_ENDPOINT").trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || (url.scheme() != u"https" && url.scheme() != u"http"))
        return defaultEndpoint();
    return url;
}

QUrl HubClient::endpoint() const
{
    return m_options.endpoint;
}
QString HubClient::downloadRoot() const
{
    return m_options.downloadRoot;
}

// May be called from another thread while a download runs. A stop request cannot be taken back:
// fetches started later on this client get the same token and find it already stopped.
void HubClient::abort()
{
    m_shared->abortSource.request_stop();
}

// The id is checked before it becomes part of a path. Nothing is created here; snapshot() makes
// the folder.
Expected<QString, HubError> HubClient::localFolder(const QString &repositoryId) const
{
    if (!isValidRepositoryId(repositoryId))
        return unexpected(hubError(HubError::Kind::invalidRepositoryId, repositoryId));
    return QDir::cleanPath(m_options.downloadRoot + u'/' + repositoryId);
}

// The entries come back in the hub's order, and a name the hub lists twice appears twice.
Expected<std::vector<HubFileEntry>, HubError> HubClient::listFileEntries(const QString &repositoryId,
                                                                         std::stop_token stop) const
{
    if (!isValidRepositoryId(repositoryId))
        return unexpected(hubError(HubError::Kind::invalidRepositoryId, repositoryId));
    Fetcher fetcher(m_options, stop, m_shared->abortSource.get_token());
    return fetchListing(fetcher, m_options.endpoint, repositoryId);
}

Expected<QStringList, HubError> HubClient::listFiles(const QString &repositoryId, std::stop_token stop) const
{
    auto entries = listFileEntries(repositoryId, stop);
    if (!entries)
        return unexpected(entries.error());
    QStringList names;
    for (const HubFileEntry &entry : *entries)
        names += entry.path;
    return names;
}

// The id and paths are checked before the listing is fetched, so a bad argument costs no request.
// The overload below checks them again because it can be called directly with a listing the caller
// already has.
Expected<QString, HubError> HubClient::snapshot(const QString &repositoryId, const QStringList &requested,
                                                const HubProgressHandler &handler, std::stop_token stop) const
{
    if (auto folder = localFolder(repositoryId); !folder)
        return folder;
    for (const QString &path : requested)
        if (!isSafeRelativePath(path))
            return unexpected(hubError(HubError::Kind::invalidPath, path));
    auto listing = listFileEntries(repositoryId, stop);
    if (!listing)
        return unexpected(listing.error());
    return snapshot(repositoryId, requested, std::move(*listing), handler, stop);
}

Expected<QString, HubError> HubClient::snapshot(const QString &repositoryId, const QStringList &requested,
                                                std::vector<HubFileEntry> listing,
                                                const HubProgressHandler &handler, std::stop_token stop) const
{
    auto folder = localFolder(repositoryId);
    if (!folder)
        return folder;
    // Repeated requests are dropped and the order is kept. A path given twice would otherwise
    // count twice in the total and be handled twice.
    QStringList paths;
    for (const QString &path : requested) {
        if (!isSafeRelativePath(path))
            return unexpected(hubError(HubError::Kind::invalidPath, path));
        if (!paths.contains(path))
            paths += path;
    }

    Fetcher fetcher(m_options, stop, m_shared->abortSource.get_token());
    // Looks entries up by path. emplace keeps the first entry when the listing names a path twice.
    std::map<QString, HubFileEntry> listed;
    for (HubFileEntry &entry : listing)
        listed.emplace(entry.path, std::move(entry));

    if (!QDir().mkpath(*folder))
        return unexpected(hubError(HubError::Kind::fileSystem, repositoryId,
                                   QCoreApplication::translate("vm::HubClient", "cannot create its folder")));
    // Held until the function returns, so no other run can get the exclusive lock and clear away
    // the staging files made below. The folder has to exist first, hence the mkpath above.
    auto lock = FolderLock::take(*folder);
    if (!lock)
        return unexpected(hubError(HubError::Kind::fileSystem, repositoryId, lock.error()));

    // All sizes are added before the first report. Adding them file by file would make the total
    // grow during the download and the fraction lag behind.
    ProgressMeter meter(handler);
    for (const QString &path : paths)
        if (auto found = listed.find(path); found != listed.end() && found->second.size)
            meter.addTotal(*found->second.size);
    qint64 completed = 0;
    qint64 transferred = 0;
    meter.update(completed, transferred, true);

    // An entry without size or digest stands in for a path the listing does not have. It is a
    // named object because the loop binds a reference to it.
    const HubFileEntry unlisted;
    for (const QString &path : paths) {
        // For "a/b/c.bin" the folders are "a" and "b" and the name is "c.bin". A path without a
        // slash leaves no folders, and the file goes straight into the repository folder.
        QStringList components = path.split(u'/');
        const QString name = components.takeLast();
        const auto found = listed.find(path);
        // A file the listing does not give with its size cannot be checked; the hub answers
        // 404 for one it does not have, and any body it still sends is refused below.
        const HubFileEntry &entry = found == listed.end() ? unlisted : found->second;
        auto parent = openFolderBeneath(lock->folder(), components);
        if (!parent)
            return unexpected(hubError(HubError::Kind::fileSystem, path, parent.error()));
        if (isListedCopy(parent->get(), name, entry, fetcher)) {
            // isListedCopy() returned true, so the entry has a size. Only the completed count
            // grows, as nothing was transferred.
            completed = saturatingAdd(completed, *entry.size);
            meter.update(completed, transferred, true);
            continue;
        }
        // Catches a stop that broke off the hashing above, before a staging file is made for
        // nothing.
        if (fetcher.stopRequested())
            return unexpected(hubError(HubError::Kind::cancelled, path));

        // The staging file lies in the same folder as its target, so the final rename stays on one
        // file system. The fresh UUID keeps runs that share the folder lock apart, and O_EXCL
        // refuses a name that exists.
        StagingFile staging{parent->get(), QFile::encodeName(stagingPrefix + newUuidString())};
        // Declared after the staging guard, so on an early return the file is closed before its
        // name is removed.
        QFile file;
        {
            Descriptor created(::openat(parent->get(), staging.name.constData(),
                                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!created || !file.open(created.get(), QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
                return unexpected(hubError(HubError::Kind::fileSystem, path, systemErrorText(errno)));
            // The file now closes the descriptor itself. Without this release it would be closed
            // twice, and the second close could hit a descriptor opened since.
            created.release();
        }

        // Kept beside the listed digest, which may be a SHA-1 with git's header in front. This one
        // covers the plain bytes and is compared with the SHA-256 from the response headers.
        QCryptographicHash hash(QCryptographicHash::Sha256);
        ListedDigest listedDigest(entry);
        // -1 marks an unknown size, since 0 is a valid one for an empty file.
        const qint64 listedSize = entry.size.value_or(-1);
        // Stays at or below the listed size, because the sink refuses a chunk larger than the
        // difference. With 100 bytes listed and 90 received, a chunk of 10 is written and one of
        // 11 is turned down. Subtracting rather than adding also avoids an overflow.
        qint64 received = 0;
        auto sink = [&](const QByteArray &chunk) -> std::optional<HubError> {
            if (listedSize < 0)
                return hubError(HubError::Kind::badResponse, path,
                                QCoreApplication::translate(
                                    "vm::HubClient", "it is not in the repository's file list with a size"));
            // Stopped the moment it passes the listed size: an endless body cannot fill the disk.
            if (chunk.size() > listedSize - received)
                return hubError(HubError::Kind::sizeMismatch, path,
                                QCoreApplication::translate("vm::HubClient", "more than the %1 bytes listed")
                                    .arg(listedSize));
            // A short write is a failure too. QFile buffers, so some write errors show up only at
            // the flush further down.
            if (file.write(chunk) != chunk.size())
                return hubError(HubError::Kind::fileSystem, path, file.errorString());
            hash.addData(chunk);
            listedDigest.addData(chunk);
            received += chunk.size();
            transferred += chunk.size();
            // Not forced, so the meter thins out these reports; the ones at the end of a file are
            // forced.
            meter.update(completed + received, transferred, false);
            return std::nullopt;
        };
        QStringList segments = repositoryId.split(u'/');
        segments += {QStringLiteral("resolve"), QStringLiteral("main")};
        segments += path.split(u'/');
        // Blocks until the body has passed through the sink. On failure the staging guard removes
        // the partial file during the return, and files placed earlier in the loop stay.
        auto fetched = fetcher.get(endpointUrl(m_options.endpoint, segments), path, sink);
        if (!fetched)
            return unexpected(fetched.error());

        // An answer without a body gives the sink nothing to refuse, so the unknown size is tested
        // again here.
        if (listedSize < 0)
            return unexpected(
                hubError(HubError::Kind::badResponse, path,
                         QCoreApplication::translate("vm::HubClient",
                                                     "it is not in the repository's file list with a size")));
        // The sink catches a body that is too long; this catches one that ended early.
        if (received != listedSize)
            return unexpected(
                hubError(HubError::Kind::sizeMismatch, path,
                         QStringLiteral("received %1 of %2 bytes").arg(received).arg(listedSize)));
        // An entry with a size but no digest skips this test and rests on its length and on the
        // headers checked next.
        if (listedDigest.listed() && !listedDigest.matches())
            return unexpected(hubError(HubError::Kind::checksumMismatch, path));
        // Headers are a second source, used only where the hub sent them. A value that disagrees
        // with the received bytes fails the file even when the listing agreed.
        const HubDigestHeaders &hub = fetched->hub;
        if (hub.linkedSize && *hub.linkedSize != received)
            return unexpected(
                hubError(HubError::Kind::sizeMismatch, path,
                         QStringLiteral("received %1 of %2 bytes").arg(received).arg(*hub.linkedSize)));
        if (const auto expected = hub.sha256();
            expected && QString::fromLatin1(hash.result().toHex()) != *expected)
            return unexpected(hubError(HubError::Kind::checksumMismatch, path));
        // flush hands Qt's buffer to the system and fsync brings it to the disk. Both come before
        // the rename, or a crash could leave the final name on a file whose content was not yet
        // stored.
        if (!file.flush() || ::fsync(file.handle()) != 0)
            return unexpected(hubError(HubError::Kind::fileSystem, path, systemErrorText(errno)));
        file.close();
        // Replaces an older file of that name in one step, so a reader sees either the old content
        // or the new. A symbolic link by that name is itself replaced, not followed.
        if (::renameat(parent->get(), staging.name.constData(), parent->get(),
                       QFile::encodeName(name).constData()) != 0)
            return unexpected(hubError(HubError::Kind::fileSystem, path, systemErrorText(errno)));
        // Set only after the rename has worked, so that a failed rename still removes the staging
        // file.
        staging.placed = true;

        completed += received;
        meter.update(completed, transferred, true);
    }
    // Reached only when all requested files are in place; the failing returns above leave out the
    // final report of 1.0.
    meter.finish(completed);
    return folder;
}

} // namespace vm
