/*
 * Builds the two pictures of the Brand Kit screen, one untouched and one after edits to its kit.
 * Each picture gets its own host widget, which sets up a history store and a session in a
 * temporary folder and puts the view on top. When edits are given, the host applies them and runs
 * the event loop until the preview has caught up, so the picture shows their result.
 */
#include "core/HardwareProfile.h"
#include "core/HistoryStore.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "screens/brand-kit/BrandKitView.h"
#include "shell/Session.h"
#include "tools/screenshots/Shot.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHBoxLayout>
#include <QTemporaryDir>

namespace vm::screenshots {

namespace {

// A session with settings of its own on a temporary folder, and the Brand Kit screen.
class BrandKitHost : public QWidget {
public:
    explicit BrandKitHost(const std::function<void(BrandKit &)> &edit = {})
    {
        const Paths paths = Paths::underRoot(m_folder.path());
        Session::Dependencies dependencies;
        dependencies.paths = paths;
        dependencies.secrets = std::make_shared<MemorySecretStore>();
        auto store = std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths));
        m_model = std::make_unique<Session>(
            store, MacHardwareProfile{QStringLiteral("Screenshot CPU"), std::int64_t(32) << 30, 0},
            std::move(dependencies));
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *view = new BrandKitView(
            m_model->sessionModel(), [this](const QString &prompt) { m_model->studio().setPrompt(prompt); },
            this);
        layout->addWidget(view);
        if (!edit)
            return;
        // The count is read before the edit, so an update made during the edit also ends the wait.
        // After five seconds the host goes on without one.
        const int before = view->previewUpdates();
        edit(view->kit());
        // The preview follows the edits on the next frame.
        QDeadlineTimer deadline(5000);
        while (view->previewUpdates() == before && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // The view and its callback use the session. Left to the QWidget destructor, the children
    // would outlive m_model, which is destroyed earlier.
    ~BrandKitHost() override { deleteChildWidgets(this); }

private:
    // Declared before the session, so the folder is removed only after the session is gone.
    QTemporaryDir m_folder;
    std::unique_ptr<Session> m_model;
};

const ShotGroup group(QStringLiteral("brand-kit"), Placement::screen, [] {
    return std::vector<Shot>{
        {QStringLiteral("brand-kit"), {1280, 840}, [] { return new BrandKitHost; }},
        {QStringLiteral("brand-kit-edited"),
         {1100, 760},
         [] {
             return new BrandKitHost([](BrandKit &kit) {
                 kit.setValue(BrandSetting::brandName, QStringLiteral("Northwind Coffee Roasters"));
                 kit.setValue(
                     BrandSetting::tagline,
                     QStringLiteral("Small batches, roasted slowly, for mornings that deserve a little "
                                    "more care than the usual cup from the corner shop."));
                 kit.setValue(BrandSetting::primaryHex, QStringLiteral("#2F4B3A"));
                 // Five digits and no leading #, unlike the primary colour above.
                 kit.setValue(BrandSetting::secondaryHex, QStringLiteral("c8763"));
                 kit.setValue(BrandSetting::headingFont, QStringLiteral("DejaVu Serif"));
             });
         }},
    };
});

} // namespace

} // namespace vm::screenshots
