/*
 * Builds the image edit screen on a temporary session and drives its editor to one of five stages,
 * using an engine that recolours the source picture instead of running a model. The constructor
 * walks the stages in order, loading, then setting the prompt and seed, then generating, and
 * returns as soon as the wanted one is reached. The editor changes state while events are
 * processed, so each step waits on a condition with a time limit. The engine is told to hold only
 * for the shot of an edit in progress.
 */
#include "core/HistoryStore.h"
#include "core/VideoHistoryStore.h"
#include "diffusion/ImageGenerationEngine.h"
#include "platform/FileDialogs.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "screens/image-edit/ImageEditView.h"
#include "shell/Session.h"
#include "tools/screenshots/Shot.h"
#include "video/LocalVideoGenerationEngine.h"
#include "workspace/GenerativeImageEditor.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoLibraryAccess.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <atomic>
#include <functional>
#include <thread>

namespace vm::screenshots {

namespace {

// An engine for pictures: the edit is the source in a wintry grade; a held edit stops at its
// second step until cancelled, so a shot can show the editor at work.
class PictureEngine final : public ImageEditingEngine {
public:
    // With hold set, an edit can end only as cancelled; without it, the edit runs straight through
    // and looks at neither the cancel flag nor the stop token.
    explicit PictureEngine(bool hold) : m_hold(hold) {}

    Status<ImageEngineFailure> prepare(ModelPreset, const PrepareProgressHandler &progress,
                                       std::stop_token) override
    {
        progress(PrepareProgress::loading(1));
        return Ok{};
    }
    // Reports step 1 of 2 and, when held, polls every 10 ms until cancel() or the stop token ends
    // the wait. Otherwise it reads the source from its local path, recolours it and returns it as
    // PNG bytes.
    Expected<QByteArray, ImageEngineFailure>
    edit(const ImageEditRequest &request, const StepProgressHandler &progress, std::stop_token stop) override
    {
        progress(1, 2);
        while (m_hold && !m_cancelled && !stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m_hold)
            return unexpected(ImageGenerationEngineError::of(ImageGenerationEngineError::Kind::cancelled));
        progress(2, 2);
        QImage image(request.sourceURL.toLocalFile());
        // The loop below treats each scan line as an array of QRgb, which is right only for a
        // format of 32 bits per pixel, and a loaded file may have another.
        image = image.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const int grey = qGray(line[x]);
                // Each pixel becomes its grey value lifted most in blue: grey 100 gives (140, 160,
                // 190). The cap at 255 matters for bright pixels: grey 200 gives (240, 255, 255),
                // where blue would otherwise be 290 and wrap round.
                line[x] = qRgb(std::min(255, grey + 40), std::min(255, grey + 60), std::min(255, grey + 90));
            }
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return png;
    }
    void cancel() override { m_cancelled = true; }

private:
    bool m_hold;
    // Atomic because cancel() may be called from another thread than the one waiting in edit(). It
    // is never reset, so a held engine that was cancelled once ends later edits at once.
    std::atomic<bool> m_cancelled{false};
};

// A small harbour at dusk, drawn, as the source picture.
QString writeSource(const QString &folder)
{
    QImage picture(960, 640, QImage::Format_RGB32);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 420);
    sky.setColorAt(0, QColor(38, 52, 96));
    sky.setColorAt(0.7, QColor(214, 120, 86));
    sky.setColorAt(1, QColor(242, 182, 110));
    painter.fillRect(picture.rect(), sky);
    QRadialGradient sun(QPointF(640, 400), 90);
    sun.setColorAt(0, QColor(255, 226, 160));
    sun.setColorAt(1, QColor(255, 226, 160, 0));
    painter.setBrush(sun);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(640, 400), 90, 90);
    // The water starts at the horizon, y 420, and is painted after the sun, so it hides the part
    // of the disc that reaches down to 490.
    painter.fillRect(QRect(0, 420, 960, 220), QColor(30, 44, 70));
    painter.setBrush(QColor(18, 24, 36));
    for (int i = 0; i < 5; ++i) {
        const int x = 90 + i * 170;
        // Odd houses are 40 taller but stand on the same line: 330 + 90 and 290 + 130 both give
        // 420, the horizon.
        painter.drawRect(x, 330 - i % 2 * 40, 70, 90 + i % 2 * 40);
        painter.drawPolygon(QPolygon({QPoint(x - 8, 330 - i % 2 * 40), QPoint(x + 35, 290 - i % 2 * 40),
                                      QPoint(x + 78, 330 - i % 2 * 40)}));
    }
    painter.setBrush(QColor(12, 16, 24));
    painter.drawPolygon(QPolygon({QPoint(380, 500), QPoint(560, 500), QPoint(530, 530), QPoint(410, 530)}));
    painter.fillRect(QRect(466, 400, 4, 100), QColor(12, 16, 24));
    painter.end();
    const QString path = folder + QStringLiteral("/harbour-at-dusk.png");
    picture.save(path);
    return path;
}

// The constructor of EditStage relies on this order of progress: each stage goes through the ones
// before it, except that result does not stop at editing and comparing is result with the original
// shown beside or over it.
enum class Stage { empty, source, editing, result, comparing };

class EditStage : public QWidget {
public:
    explicit EditStage(Stage stage)
    {
        Session::Dependencies dependencies;
        dependencies.paths = Paths::underRoot(m_dir.path());
        dependencies.secrets = std::make_shared<MemorySecretStore>();
        // std::move is only a cast here; the dependencies are moved from inside make_unique, after
        // the arguments have been evaluated, so dependencies.paths still has its value when the
        // store's folder is worked out.
        m_root = std::make_unique<Session>(
            std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(dependencies.paths)),
            MacHardwareProfile{QStringLiteral("CPU"), std::int64_t(32) << 30, 0}, std::move(dependencies));
        auto editor = std::make_unique<GenerativeImageEditor>(
            std::make_shared<PictureEngine>(stage == Stage::editing), nullptr);
        // Taken before the pointer moves into the view. Moving a unique_ptr leaves the object
        // where it is, so the steps below can still drive the editor through this reference.
        GenerativeImageEditor &edit = *editor;
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        m_view = new ImageEditView(m_root->sessionModel(), std::move(editor));
        layout->addWidget(m_view);
        if (stage == Stage::empty)
            return;
        edit.loadImage(QUrl::fromLocalFile(writeSource(m_dir.path())));
        waitFor([&] { return edit.sourceURL().has_value(); });
        if (stage == Stage::source)
            return;
        edit.setPrompt(QStringLiteral("Make it a snowy winter morning with soft overcast light"));
        edit.setSeedText(QStringLiteral("1234"));
        edit.generate();
        if (stage == Stage::editing) {
            waitFor([&] { return edit.state().kind == GenerativeImageEditor::State::Kind::editing; });
            return;
        }
        waitFor([&] { return edit.state().kind == GenerativeImageEditor::State::Kind::ready; });
        edit.setCompareOriginal(stage == Stage::comparing);
    }

    // The screen goes before the session it reads.
    ~EditStage() override { delete m_view; }

    // Processes events until the condition holds or five seconds have passed. It does not say
    // which happened, so after a timeout the caller carries on and the picture shows whatever
    // state was reached.
    static void waitFor(const std::function<bool()> &condition)
    {
        QDeadlineTimer deadline(5000);
        while (!condition() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Session> m_root;
    // Not an owning pointer: adding the view to the layout makes it a child of this widget.
    // Deleting it early in the destructor also takes it off the child list, so it is not deleted
    // twice.
    ImageEditView *m_view = nullptr;
};

const ShotGroup group(QStringLiteral("image-edit"), Placement::screen, [] {
    const QSize size(1280, 840);
    auto shot = [size](const char *name, Stage stage) {
        // The stage is captured by value because this function runs after the helper that made it
        // has returned.
        return Shot{QString::fromLatin1(name), size, [stage] { return new EditStage(stage); }};
    };
    return std::vector<Shot>{shot("image-edit-empty", Stage::empty), shot("image-edit-source", Stage::source),
                             shot("image-edit-editing", Stage::editing),
                             shot("image-edit-result", Stage::result),
                             shot("image-edit-comparing", Stage::comparing)};
});

} // namespace

} // namespace vm::screenshots
