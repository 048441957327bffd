#pragma once

#include "core/VideoTypes.h"
#include "video/VideoModelAvailability.h"

#include <QObject>
#include <QUrl>

#include <optional>
#include <set>

namespace vm {

// What the video workspace asks of the video model library: availability and folders before a
// render, the installed engines for the readiness, and the record of a render that worked.
// The application's library answers these; tests answer them from a table. Called on the
// GUI thread only. changed() fires whenever an answer may have changed (a scan, a download or
// an engine install ended), so that a readiness built on the answers can be looked at again.
class VideoLibraryAccess : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~VideoLibraryAccess() override = default;

    // Rescans the library folder.
    virtual void refresh() = 0;
    virtual VideoModelAvailability availability(const VideoModel &model) const = 0;
    virtual std::set<VideoRuntime> installedRuntimes() const = 0;
    // The folder of the model's usable weights, if it has one.
    virtual std::optional<QUrl> modelURL(const VideoModel &model) const = 0;
    // The engine folder the model's runtime runs from.
    virtual QUrl runtimeDirectory(const VideoModel &model) const = 0;
    // Remembers that a render with the model's pinned revision succeeded.
    virtual void recordVerification(const VideoModel &model) = 0;

signals:
    void changed();
};

} // namespace vm
