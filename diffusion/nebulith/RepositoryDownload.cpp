/*
 * Downloads a configuration's files and decides whether the local set is usable. download looks at
 * the disk first, then lists the repository, checks that the required names exist, fetches, and
 * repeats the disk check, so success means that check has passed. Weight files are judged by their
 * header and size alone, without reading tensor data. Failures travel as a DownloadFailure, which
 * message() turns into a sentence.
 */
#include "diffusion/nebulith/RepositoryDownload.h"

#include <QCoreApplication>

#include "platform/Json.h"

#include <QStringList>

#include <fstream>
#include <limits>

namespace vm::nebulith {

namespace {

// 16 MiB, checked before the header is allocated so that a corrupt length cannot demand a huge
// buffer.
constexpr std::uint64_t maximumHeaderLength = 16'777'216;

// The size test must come first: for a text shorter than the suffix the unsigned subtraction would
// wrap.
bool endsWith(const std::string &text, std::string_view suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> integerValue(const Json &value)
{
    // Unsigned numbers are handled first because is_number_integer() is also true for them, and
    // 9223372036854775808 would turn negative on conversion. Fractional numbers give nothing, even
    // 8.0.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

} // namespace

QString DownloadError::message() const
{
    const QString id = QString::fromStdString(repositoryId);
    switch (kind) {
    case Kind::missingFiles: {
        QStringList paths;
        for (const std::string &path : missingPaths)
            paths += QString::fromStdString(path);
        return QCoreApplication::translate("vm::RepositoryDownload",
                                           "The model repository %1 is missing required files: %2. "
                                           "Choose another model or report this repository change.")
            .arg(id, paths.join(QStringLiteral(", ")));
    }
    case Kind::incompleteRepository:
        return QCoreApplication::translate(
                   "vm::RepositoryDownload",
                   "The download for %1 is incomplete. Try Prepare again to resume it.")
            .arg(id);
    }
    return {};
}

QString message(const DownloadFailure &failure)
{
    if (const auto *error = std::get_if<DownloadError>(&failure))
        return error->message();
    if (const auto *error = std::get_if<HubError>(&failure))
        return vm::message(*error);
    // Cancellation is the remaining alternative and borrows the hub's sentence for it.
    return vm::message(HubError{HubError::Kind::cancelled, 0, {}, {}});
}

bool isValidSafetensorsFile(const std::filesystem::path &file, std::uint64_t fileSize)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return false;
    unsigned char lengthBytes[8];
    if (!stream.read(reinterpret_cast<char *>(lengthBytes), sizeof lengthBytes))
        return false;
    // The length is little-endian, so the bytes are taken from last to first: 10 01 followed by
    // six zero bytes, in hexadecimal, gives 0x110, or 272.
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | lengthBytes[i];
    // The upper limit is tested before the addition, which therefore cannot overflow. The last
    // test also keeps the subtraction at the end from wrapping.
    if (headerLength < 1 || headerLength > maximumHeaderLength || fileSize < headerLength + 8)
        return false;

    std::string header(headerLength, '\0');
    if (!stream.read(header.data(), std::streamsize(headerLength)))
        return false;
    // With exceptions turned off, malformed JSON comes back as a discarded value.
    const Json json = Json::parse(header, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return false;

    std::size_t tensors = 0;
    std::int64_t largestEnd = 0;
    for (const auto &[key, value] : json.items()) {
        if (key == "__metadata__")
            continue;
        if (!value.is_object())
            return false;
        const auto offsets = value.find("data_offsets");
        if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2)
            return false;
        const auto start = integerValue((*offsets)[0]);
        const auto end = integerValue((*offsets)[1]);
        // An empty tensor, whose start equals its end, is accepted.
        if (!start || !end || *start < 0 || *end < *start)
            return false;
        ++tensors;
        largestEnd = std::max(largestEnd, *end);
    }
    // Offsets count from the end of the header. With a 200-byte header and a largest end of 1000,
    // the file must have exactly 1208 bytes; a truncated file or one with extra bytes fails. A
    // header without tensors fails too.
    return tensors > 0 && fileSize - headerLength - 8 == std::uint64_t(largestEnd);
}

bool isDownloadComplete(const StableDiffusionConfiguration &configuration, const HubClient &hub)
{
    const auto folder = hub.localFolder(QString::fromStdString(configuration.id));
    if (!folder)
        return false;
    const std::filesystem::path root = folder->toStdString();
    for (const std::string &path : configuration.requiredPaths()) {
        const std::filesystem::path file = root / path;
        std::error_code error;
        // Follows a symbolic link: a linked weight file is read through the link when loading.
        const auto status = std::filesystem::status(file, error);
        if (error || !std::filesystem::is_regular_file(status))
            return false;
        // The error is tested before the size, since a failed call returns the largest possible
        // value, which would pass as non-empty.
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        if (error || size < 1)
            return false;
        if (endsWith(path, ".safetensors") && !isValidSafetensorsFile(file, size))
            return false;
    }
    return true;
}

Status<DownloadError> checkRemoteFiles(const StableDiffusionConfiguration &configuration,
                                       const std::set<std::string> &remoteNames)
{
    // Gathers all the missing paths instead of stopping at the first, so that the message can name
    // them together.
    std::vector<std::string> missing;
    for (const std::string &path : configuration.requiredPaths())
        if (!remoteNames.count(path))
            missing.push_back(path);
    if (missing.empty())
        return Ok{};
    return unexpected(DownloadError{DownloadError::Kind::missingFiles, configuration.id, std::move(missing)});
}

Status<DownloadFailure> download(const StableDiffusionConfiguration &configuration, const HubClient &hub,
                                 const HubProgressHandler &progress, std::stop_token stop)
{
    // Comes before the stop check and any request to the hub: a complete model succeeds offline,
    // even when a stop was already requested. The handler still gets one finished report.
    if (isDownloadComplete(configuration, hub)) {
        if (progress)
            progress(HubProgress{1.0, 1, 1, std::nullopt});
        return Ok{};
    }
    // Gives the hub's cancellation the same form as a stop noticed here, so callers have one case
    // to recognise.
    const auto hubFailure = [](const HubError &error) -> DownloadFailure {
        if (error.kind == HubError::Kind::cancelled)
            return DownloadCancelled{};
        return error;
    };
    if (stop.stop_requested())
        return unexpected(DownloadFailure{DownloadCancelled{}});

    const QString id = QString::fromStdString(configuration.id);
    auto listing = hub.listFileEntries(id, stop);
    if (!listing)
        return unexpected(hubFailure(listing.error()));
    std::set<std::string> remote;
    // The names are copied out now because the listing is moved into the snapshot call below.
    for (const HubFileEntry &entry : *listing)
        remote.insert(entry.path.toStdString());
    // Checked before any transfer, so a repository lacking a required file fails without
    // downloading the others.
    if (auto checked = checkRemoteFiles(configuration, remote); !checked)
        return unexpected(DownloadFailure{checked.error()});

    QStringList paths;
    for (const auto &[key, path] : configuration.files)
        paths += QString::fromStdString(path);
    // The listing just checked is the one the files are checked against: the hub is asked once.
    const auto fetched = hub.snapshot(id, paths, std::move(*listing), progress, stop);
    if (!fetched)
        return unexpected(hubFailure(fetched.error()));

    // Tested before completeness, so that a stop during the fetch is reported as cancelled and not
    // as an incomplete download.
    if (stop.stop_requested())
        return unexpected(DownloadFailure{DownloadCancelled{}});
    // A fetch that reports success is still verified on disk; a weight file of the wrong length
    // ends here as an incomplete repository.
    if (!isDownloadComplete(configuration, hub))
        return unexpected(
            DownloadFailure{DownloadError{DownloadError::Kind::incompleteRepository, configuration.id, {}}});
    return Ok{};
}

} // namespace vm::nebulith
