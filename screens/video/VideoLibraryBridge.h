#pragma once

#include "core/VideoTypes.h"
#include "video/VideoModelAvailability.h"
#include "video/VideoVerification.h"

#include <QString>

#include <functional>
#include <set>

class QObject;

namespace vm {

class SessionModel;
class VideoModelLibrary;
class VideoWorkspaceModel;

// What the video screen shows: the video workspace, the session it works in (the sections it
// sends the user to) and the application's video model library, none when the workspace runs
// on a stand-in library access.
struct VideoScreenModels {
    SessionModel &session;
    VideoWorkspaceModel &video;
    VideoModelLibrary *library = nullptr;
};

// What the video screen reads of, and asks from, the video model library. The application's
// library answers everything; without it the workspace's library access answers what its
// narrower interface knows (availability and installed engines), and nothing downloads.
namespace videolibrary {

std::set<QString> downloadedIDs(const VideoScreenModels &models);
VideoModelAvailability availability(const VideoScreenModels &models, const VideoModel &video);
VideoVerificationState verificationState(const VideoScreenModels &models, const VideoModel &video);
void download(const VideoScreenModels &models, const VideoModel &video);
void installEngine(const VideoScreenModels &models, const VideoModel &video);

// Calls `refresh` (in `context`) after every change of the video workspace or its library
// access.
void observe(VideoWorkspaceModel &video, QObject *context, const std::function<void()> &refresh);
// The same, and after every change of the library.
void observe(const VideoScreenModels &models, QObject *context, const std::function<void()> &refresh);

} // namespace videolibrary
} // namespace vm
