/*
 * Builds the video screen's pictures, each on a session with its own temporary folder and a
 * library that reports just what it is told. VideoScreen ties these together: it fills the
 * library, creates the session, builds the view on the session's models and takes them down in the
 * opposite order. The makers in the group create a VideoScreen and then set prompt, mode, files or
 * work state through model(), or operate the view's own controls. Files a picture needs are
 * written into the screen's folder first and handed to the model as URLs afterwards.
 */
#include "core/HistoryStore.h"
#include "screens/video/VideoStudioView.h"
#include "shell/Session.h"
#include "tests/support/VideoTestFiles.h"
#include "tools/screenshots/Shot.h"
#include "video/VideoCatalogue.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoLibraryAccess.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QVBoxLayout>

#include <set>

namespace vm::screenshots {

namespace {

// A library that holds the weights and engines it is told to.
class ShotLibrary final : public VideoLibraryAccess {
public:
    std::set<QString> installed;
    std::set<VideoRuntime> runtimes;

    void refresh() override {}
    VideoModelAvailability availability(const VideoModel &model) const override
    {
        // Looked up by model id on each call, so a change to `installed` shows at the next
        // question without refresh() doing anything.
        return installed.contains(model.id) ? VideoModelAvailability::installed()
                                            : VideoModelAvailability::notInstalled();
    }
    std::set<VideoRuntime> installedRuntimes() const override { return runtimes; }
    // No path is given even for a model reported as installed: the library can make the screen
    // look ready, but it has no weights to offer.
    std::optional<QUrl> modelURL(const VideoModel &) const override { return std::nullopt; }
    QUrl runtimeDirectory(const VideoModel &) const override { return {}; }
    void recordVerification(const VideoModel &) override {}
};

// The video screen on a session of its own in a temporary folder; the screen goes first.
class VideoScreen : public QWidget {
public:
    explicit VideoScreen(bool installed)
    {
        const Paths paths = Paths::underRoot(m_folder.path());
        m_library = std::make_shared<ShotLibrary>();
        // The one entry that can count as installed; other models stay notInstalled(). front()
        // needs a catalogue that is not empty.
        const VideoModel &first = videoModelCatalogue().front();
        if (installed) {
            // Weights and engine are recorded separately, so both go in. This happens before the
            // session is built, which may then ask the library at once.
            m_library->installed.insert(first.id);
            m_library->runtimes.insert(first.runtime);
        }
        Session::Dependencies dependencies;
        dependencies.paths = paths;
        dependencies.videoLibrary = m_library;
        auto store = std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths));
        m_model = std::make_unique<Session>(
            store, MacHardwareProfile{QStringLiteral("Shot CPU"), std::int64_t(32) << 30, 0},
            std::move(dependencies));
        // Built from models the session owns, so the session has to exist first and must stay
        // until the view is gone.
        m_view =
            new VideoStudioView({m_model->sessionModel(), m_model->video(), m_model->videoModelLibrary()});
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        // The layout makes the view a child of this widget.
        column->addWidget(m_view);
    }
    // Left to QWidget's destructor, the view would be deleted after the members, with its session
    // already gone. Deleting it here removes it from the children as well, so it is not deleted
    // twice.
    ~VideoScreen() override { delete m_view; }

    Session &model() { return *m_model; }
    QString file(const QString &name) const { return m_folder.filePath(name); }

private:
    // Members are destroyed from last to first, so the folder, declared first, is removed only
    // after the session has let go of it.
    QTemporaryDir m_folder;
    std::shared_ptr<ShotLibrary> m_library;
    std::unique_ptr<Session> m_model;
    VideoStudioView *m_view = nullptr;
};

const QSize screenSize(1280, 840);

const ShotGroup group(QStringLiteral("video"), Placement::screen, [] {
    return std::vector<Shot>{
        {QStringLiteral("video-empty"), screenSize, [] { return new VideoScreen(true); }, 300},
        {QStringLiteral("video-model-not-installed"), screenSize,
         [] {
             auto *screen = new VideoScreen(false);
             screen->model().video().setVideoPrompt(
                 QStringLiteral("A lighthouse on a cliff at dusk, waves breaking below, slow aerial orbit"));
             return screen;
         },
         300},
        {QStringLiteral("video-attachment"), screenSize,
         [] {
             auto *screen = new VideoScreen(true);
             Session &model = screen->model();
             // Takes the first entry that can start from an image. When there is none the loop
             // ends without a choice and the session's own selection stays.
             for (const VideoModel &entry : videoModelCatalogue())
                 if (entry.supports(VideoCapability::imageToVideo)) {
                     model.video().selectVideoModel(entry);
                     break;
                 }
             // Chosen after the model, so that the mode is applied to an entry whose catalogue
             // data says it supports it.
             model.video().selectVideoMode(VideoCapability::imageToVideo);
             QImage start(640, 400, QImage::Format_RGB32);
             // A gradient whose channels stay inside 0 to 255 at this size: red runs from 40 to
             // 199, green from 80 to 159 and blue from 160 down to 61. A much larger image would
             // leave that range.
             for (int y = 0; y < start.height(); ++y)
                 for (int x = 0; x < start.width(); ++x)
                     start.setPixel(x, y, qRgb(40 + x / 4, 80 + y / 5, 160 - y / 4));
             // Lies in the screen's own folder, so it exists for as long as the view may read it
             // and goes with the screen.
             const QString path = screen->file(QStringLiteral("harbour-start.png"));
             start.save(path);
             model.video().setVideoReferenceImageURL(QUrl::fromLocalFile(path));
             model.video().setVideoPrompt(
                 QStringLiteral("The harbour wakes up: boats drift out, gulls circle, light warms"));
             return screen;
         },
         800},
        {QStringLiteral("video-advanced"), screenSize,
         [] {
             auto *screen = new VideoScreen(true);
             // Found by object name. If no button carries it, the click is skipped and the picture
             // is taken with the form as it stands.
             if (auto *advanced = screen->findChild<QToolButton *>(QStringLiteral("video.form.advanced")))
                 advanced->click();
             if (auto *scroll = screen->findChild<QScrollArea *>())
                 scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
             return screen;
         },
         300},
        {QStringLiteral("video-running"), screenSize,
         [] {
             auto *screen = new VideoScreen(true);
             Session &model = screen->model();
             model.video().setVideoPrompt(
                 QStringLiteral("A lighthouse on a cliff at dusk, slow aerial orbit"));
             // The text and the fraction are independent values: 12 of 30 would be 0.4, while the
             // bar is given 0.42.
             model.video().setVideoState(
                 VideoWorkState::generating(QStringLiteral("Denoising · step 12 of 30"), 0.42));
             return screen;
         },
         300},
        {QStringLiteral("video-finished"), screenSize,
         [] {
             auto *screen = new VideoScreen(true);
             Session &model = screen->model();
             model.video().setVideoPrompt(
                 QStringLiteral("A lighthouse on a cliff at dusk, slow aerial orbit"));
             const QString path = screen->file(QStringLiteral("lighthouse.mp4"));
             // Dividing by 4 before doubling gives about half the size and an even number: 770
             // becomes 192 and then 384, where plain halving gives 385. Video with halved colour
             // resolution needs even sides.
             test::writeTestVideo(path, model.video().videoWidth() / 4 * 2,
                                  model.video().videoHeight() / 4 * 2, 24, 24);
             // Set only after the file has been written, so whoever opens the URL finds a complete
             // video.
             model.video().setVideoOutputURL(QUrl::fromLocalFile(path));
             model.video().setVideoState(VideoWorkState::ready());
             return screen;
         },
         800},
    };
});

} // namespace

} // namespace vm::screenshots
