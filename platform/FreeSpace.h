#pragma once

#include "platform/Expected.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace vm {

// The free space of a volume could not be read.
struct FreeSpaceError {
    QString path; // the folder that was measured
    QString message() const;
    bool operator==(const FreeSpaceError &) const = default;
};

// Answers how many bytes the volume that will hold a folder can still take. The folder need not
// exist yet: it is measured where it will be created.
class FreeSpaceProvider {
public:
    virtual ~FreeSpaceProvider() = default;
    // Nothing when the volume gives no figure.
    virtual Expected<std::optional<std::int64_t>, FreeSpaceError>
    availableBytes(const QString &folder) const = 0;
};

// The bytes available to this user on the volume of the folder's nearest existing ancestor.
class VolumeFreeSpaceProvider final : public FreeSpaceProvider {
public:
    Expected<std::optional<std::int64_t>, FreeSpaceError>
    availableBytes(const QString &folder) const override;
};

// The space the files under `folder` take on the disk: their allocated blocks, as `du` counts
// them, hidden files included, symbolic links counted as links and never followed. 0 for a
// folder that does not exist. Reads only metadata; call it off the GUI thread for large trees.
std::int64_t bytesOnDisk(const QString &folder);

// The folder itself when it exists, else its closest existing parent ("/" at the latest for an
// absolute path); empty for an empty path.
QString nearestExistingFolder(const QString &path);

} // namespace vm
