#pragma once

#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "platform/Expected.h"
#include "platform/HubClient.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace vm::nebulith {

// Why a repository cannot be used although the hub itself answered.
struct DownloadError {
    enum class Kind {
        missingFiles,         // the hub's "main" lacks required files; nothing was fetched
        incompleteRepository, // the download ended but the folder is still not complete and sound
    };
    Kind kind = Kind::incompleteRepository;
    std::string repositoryId;
    std::vector<std::string> missingPaths; // missingFiles: ascending

    QString message() const;
    bool operator==(const DownloadError &) const = default;
};

// The download was stopped through its stop token (or the hub client was aborted).
struct DownloadCancelled {
    bool operator==(const DownloadCancelled &) const = default;
};

// Everything download() can fail with: the stop, this repository's own errors, or the hub
// client's error unchanged.
using DownloadFailure = std::variant<DownloadCancelled, DownloadError, HubError>;
QString message(const DownloadFailure &failure);

// Whether the hub client's local folder for the configuration's repository holds every required
// file as a non-empty regular file, each ".safetensors" one with a sound header. Reads only file
// metadata and safetensors headers; never fails and never contacts the network.
bool isDownloadComplete(const StableDiffusionConfiguration &configuration, const HubClient &hub);

// The safetensors test: a little-endian u64 header length N with 1 ≤ N ≤ 16 MiB, a JSON object
// header whose members other than "__metadata__" all hold "data_offsets" [start, end] with
// 0 ≤ start ≤ end, at least one such member, and a file of exactly 8 + N + the largest end bytes.
bool isValidSafetensorsFile(const std::filesystem::path &file, std::uint64_t fileSize);

// Fails with missingFiles, listing in ascending order every required path not among `remoteNames`.
Status<DownloadError> checkRemoteFiles(const StableDiffusionConfiguration &configuration,
                                       const std::set<std::string> &remoteNames);

// Makes the local folder complete. A complete folder gives one report of 1 of 1 and no request;
// otherwise the file list at "main" is checked, the required files are fetched (reports from the
// hub client, on the calling thread) and the folder is tested again. Blocks; call it off the GUI
// thread.
Status<DownloadFailure> download(const StableDiffusionConfiguration &configuration, const HubClient &hub,
                                 const HubProgressHandler &progress, std::stop_token stop = {});

} // namespace vm::nebulith
