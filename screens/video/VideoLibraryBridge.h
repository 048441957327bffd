#pragma once

#include "core/VideoTypes.h"
#include "video/VideoModelAvailability.h"
#include "video/VideoVerification.h"

#include <QString>

#include <functional>
#include <set>

class QObject;

namespace vm {

class StudioModel;

// What the video screen reads of, and asks from, the root model's video model library. The
// application's library answers everything; a library handed in by tests answers what its
// narrower interface knows (availability and installed engines), and cannot download.
namespace videolibrary {

std::set<QString> downloadedIDs(const StudioModel &model);
VideoModelAvailability availability(const StudioModel &model, const VideoModel &video);
VideoVerificationState verificationState(const StudioModel &model, const VideoModel &video);
void download(StudioModel &model, const VideoModel &video);
void installEngine(StudioModel &model, const VideoModel &video);

// Calls `refresh` (in `context`) after every change of the root model, its video workspace or
// its library.
void observe(StudioModel &model, QObject *context, const std::function<void()> &refresh);

} // namespace videolibrary
} // namespace vm
