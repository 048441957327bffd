/*
 * Assembles the session from handed-in parts or defaults, then wires them together. Stores,
 * secrets, libraries and engines come first because the session model and the workspaces take them
 * as arguments. Each workspace gets a busy check in the session model, and signals in both
 * directions carry render changes between them. Image records saved by the peers go to the session
 * model, while history records to open or delete come back through routes. Destruction first cuts
 * the session model's outgoing connections, then releases the members in reverse order.
 */
#include "shell/Session.h"

#include "core/HistoryStore.h"
#include "core/VideoHistoryStore.h"
#include "diffusion/MLXImageGenerationEngine.h"
#include "platform/FileManagerReveal.h"
#include "platform/SecretStore.h"
#include "platform/Settings.h"
#include "video/LocalVideoGenerationEngine.h"
#include "video/VideoModelLibrary.h"
#include "workspace/FastImageStudioModel.h"
#include "workspace/HistoryListModels.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/ModelLibraryAccess.h"
#include "workspace/PresetLibrary.h"
#include "workspace/QwenStudioModel.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoLibraryAccess.h"
#include "workspace/VideoWorkspaceModel.h"
#include "workspace/WorkerStudioPeer.h"

#include <QPointer>

#include <chrono>

namespace vm {

std::function<void(const QString &path)> Session::defaultRevealFile()
{
    return [](const QString &path) { revealInFileManager(path); };
}

Session::Session(std::shared_ptr<HistoryStore> historyStore, MacHardwareProfile hardwareProfile,
                 Dependencies dependencies)
{
    // Only the home folder decides: when it is empty, the whole handed-in Paths value is replaced
    // by the one from the environment.
    const Paths paths = dependencies.paths.home.isEmpty() ? Paths::fromEnvironment() : dependencies.paths;
    const Clock clock = dependencies.clock ? std::move(dependencies.clock)
                                           : Clock([] { return std::chrono::system_clock::now(); });
    m_settings = dependencies.settings ? std::move(dependencies.settings) : Settings::open(paths);
    m_videoHistoryStore = dependencies.videoHistoryStore ? std::move(dependencies.videoHistoryStore)
                                                         : std::make_shared<VideoHistoryStore>(paths);
    m_videoService = dependencies.videoService ? std::move(dependencies.videoService)
                                               : std::make_shared<LocalVideoGenerationEngine>(paths);
    // This choice must come before dependencies.secrets is moved into m_secrets, since the move
    // leaves that pointer null. A session given its own secret store gets a separate in-memory one
    // here, not the default session store.
    if (dependencies.sessionSecrets)
        m_sessionSecrets = std::move(dependencies.sessionSecrets);
    else if (dependencies.secrets)
        m_sessionSecrets = std::make_shared<MemorySecretStore>();
    else
        m_sessionSecrets = vm::sessionSecretStore();
    m_secrets =
        dependencies.secrets ? std::move(dependencies.secrets) : std::make_shared<KeychainSecretStore>();
    m_videoModelLibrary = std::move(dependencies.videoModelLibrary);
    // A handed-in access needs no library behind it, so none is made and videoModelLibrary()
    // returns null.
    if (!m_videoModelLibrary && !dependencies.videoLibrary) {
        // The library restores its folder and scans it as it is made.
        VideoModelLibrary::Options options;
        options.paths = paths;
        options.settings = m_settings.get();
        options.secrets = m_secrets;
        options.sessionSecrets = m_sessionSecrets;
        m_videoModelLibrary = std::make_shared<VideoModelLibrary>(std::move(options));
    }
    m_videoLibrary = dependencies.videoLibrary ? std::move(dependencies.videoLibrary)
                                               : std::make_shared<ModelLibraryAccess>(m_videoModelLibrary);
    m_engine = dependencies.engine ? std::move(dependencies.engine)
                                   : std::make_shared<MLXImageGenerationEngine>(hardwareProfile);

    // The file dialogs are copied here and again below, not moved, because the session model, the
    // worker models and the video workspace all take them.
    SessionModel::Services services{paths,        hardwareProfile,     m_settings,
                                    historyStore, m_videoHistoryStore, dependencies.fileDialogs,
                                    m_secrets,    m_sessionSecrets};
    m_sessionModel = std::make_unique<SessionModel>(std::move(services));
    SessionModel &session = *m_sessionModel;

    const WorkerStudioModel::Services workers{
        historyStore, hardwareProfile, paths, m_settings, dependencies.fileDialogs, clock, nullptr};
    m_qwenModel = std::move(dependencies.qwenModel);
    m_fastModel = std::move(dependencies.fastModel);
    if (!m_qwenModel && !dependencies.qwen)
        m_qwenModel = std::make_shared<QwenStudioModel>(workers);
    if (!m_fastModel && !dependencies.fast && m_qwenModel)
        m_fastModel = std::make_shared<FastImageStudioModel>(m_qwenModel->library(), workers);
    if (dependencies.qwen)
        m_qwen = std::move(dependencies.qwen);
    else if (m_qwenModel)
        m_qwen = std::make_unique<WorkerStudioPeer>(*m_qwenModel);
    if (dependencies.fast)
        m_fast = std::move(dependencies.fast);
    else if (m_fastModel)
        m_fast = std::make_unique<WorkerStudioPeer>(*m_fastModel);

    // The busy check at the end captures the session model by reference. That holds because
    // m_video is declared after m_sessionModel and so is destroyed before it.
    VideoWorkspaceModel::Services video{paths,
                                        hardwareProfile,
                                        m_videoService,
                                        m_videoHistoryStore,
                                        m_videoLibrary,
                                        dependencies.fileDialogs,
                                        dependencies.revealFile ? std::move(dependencies.revealFile)
                                                                : defaultRevealFile(),
                                        clock,
                                        [&session] { return session.isImageGenerationBusy(); }};
    m_video = std::make_unique<VideoWorkspaceModel>(std::move(video), session.videoHistoryModel());
    m_studio = std::make_unique<StudioModel>(session, m_engine, clock);
    m_presetLibrary = std::make_unique<StudioPresetLibrary>(*m_studio);

    // One render at a time, looked for in this order. The workspaces go before the session, each
    // asking about the others as it goes: the checks hold them weakly.
    session.addRender(WorkspaceSection::studio, [studio = QPointer<StudioModel>(m_studio.get())] {
        return studio && studio->isStudioBusy();
    });
    session.addRender(WorkspaceSection::video, [video = QPointer<VideoWorkspaceModel>(m_video.get())] {
        return video && video->isBusy();
    });
    const std::pair<WorkspaceSection, ImageWorkspacePeer *> peers[] = {
        {WorkspaceSection::qwen, m_qwen.get()}, {WorkspaceSection::fast, m_fast.get()}};
    const QPointer<SessionModel> weak(&session);
    for (const auto &[section, peer] : peers) {
        if (!peer)
            continue;
        session.addRender(section, [peer = QPointer<ImageWorkspacePeer>(peer)] {
            return peer && peer->generationState().isBusy();
        });
        // The workspace models handed in may outlive the session: the hooks hold it weakly.
        peer->setOtherGenerationIsBusy(
            [weak, section] { return weak && weak->renderingElsewhere(section).has_value(); });
        peer->setOnRecordSaved([weak](const GenerationRecord &record) {
            if (weak)
                weak->insertSavedRecord(record);
        });
        // A peer's state change reaches the session model, and the session model's rendersChanged
        // reaches the peers, so each can ask again whether another workspace is rendering.
        QObject::connect(peer, &ImageWorkspacePeer::generationStateChanged, &session,
                         &SessionModel::renderStateChanged);
        QObject::connect(&session, &SessionModel::rendersChanged, peer,
                         &ImageWorkspacePeer::otherGenerationBusyChanged);
        QObject::connect(&session, &SessionModel::scenePhaseChanged, peer,
                         &ImageWorkspacePeer::handleScenePhase);
    }
    // Unlike the image peers, the video workspace is not connected to scenePhaseChanged here, so
    // this wiring does not tell it when the window goes to the background.
    QObject::connect(m_video.get(), &VideoWorkspaceModel::isBusyChanged, &session,
                     &SessionModel::renderStateChanged);
    QObject::connect(&session, &SessionModel::rendersChanged, m_video.get(),
                     &VideoWorkspaceModel::imageGenerationBusyChanged);
    QObject::connect(m_video.get(), &VideoWorkspaceModel::errorOccurred, &session, &SessionModel::showError);
    QObject::connect(&session, &SessionModel::historyLoaded, m_video.get(),
                     &VideoWorkspaceModel::selectAnInstalledModel);
    // Image records open in Studio; the route that opens a video record also passes back what the
    // video workspace returns.
    session.setHistoryRoutes(
        {[studio = m_studio.get()](const GenerationRecord &record) { studio->openRecord(record); },
         [video = m_video.get()](const VideoGenerationRecord &record) {
             return video->openVideoRecord(record);
         },
         [video = m_video.get()](const VideoGenerationRecord &record) { video->deleteVideoRecord(record); }});
}

// With every dependency empty, each choice in the main constructor falls to its default.
Session::Session(std::shared_ptr<HistoryStore> historyStore, MacHardwareProfile hardwareProfile)
    : Session(std::move(historyStore), std::move(hardwareProfile), Dependencies())
{
}

// The body runs before any member is destroyed, so the workspaces still exist when the connections
// are cut. Only signals sent by the session model are affected; those it receives stay connected
// until their sender goes.
Session::~Session()
{
    // The workspaces report their renders ending as they go; nobody is left to hear it.
    QObject::disconnect(m_sessionModel.get(), nullptr, nullptr, nullptr);
}

QFuture<void> Session::loadHistory()
{
    // The refresh is asked for before the load begins, because historyLoaded makes the video
    // workspace pick an installed model.
    m_videoLibrary->refresh();
    return m_sessionModel->loadHistory();
}

} // namespace vm
