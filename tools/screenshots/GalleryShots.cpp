/*
 * Draws a set of made-up history records as PNG files in a temporary folder, gives them to a
 * session and shows that session in a gallery view. The group at the end names four pictures: no
 * records, all records, a search with hits and a search without. Each picture builds its own host
 * widget, which owns both folder and session, so no state passes from one to the next. Inside a
 * host the session comes first, then the records, then the view, and teardown runs the other way
 * round.
 */
#include "core/HardwareProfile.h"
#include "core/HistoryStore.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "screens/gallery/GalleryView.h"
#include "shell/Session.h"
#include "tools/screenshots/Shot.h"
#include "workspace/ImageWorkspacePeer.h"
#include "workspace/StudioModel.h"
#include "workspace/VideoWorkspaceModel.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QUuid>

namespace vm::screenshots {

namespace {

// A session on a temporary folder holding a few made-up renders, and the History screen.
class GalleryHost : public QWidget {
public:
    // An empty search leaves the view unfiltered, which the first two shots rely on. The records
    // are set before the view is built, so the view starts with its history already in place.
    explicit GalleryHost(bool withRecords, const QString &search = {})
    {
        const Paths paths = Paths::underRoot(m_folder.path());
        Session::Dependencies dependencies;
        dependencies.paths = paths;
        dependencies.secrets = std::make_shared<MemorySecretStore>();
        auto store = std::make_shared<HistoryStore>(HistoryStore::defaultDirectory(paths));
        m_model = std::make_unique<Session>(
            store, MacHardwareProfile{QStringLiteral("Screenshot CPU"), std::int64_t(32) << 30, 0},
            std::move(dependencies));
        if (withRecords)
            fill(HistoryStore::defaultDirectory(paths));
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *view = new GalleryView(m_model->sessionModel(), this);
        view->setSearchText(search);
        layout->addWidget(view);
    }
    // The view holds on to the session's model, and QWidget would delete it only after m_model is
    // gone. Deleting the children here, while the members still exist, keeps that order right.
    ~GalleryHost() override { deleteChildWidgets(this); }

private:
    // Needs m_model to exist, because the finished list is handed to its session model at the end.
    // The folder must be the history store's own, since records name their pictures by bare file
    // name.
    void fill(const QString &folder)
    {
        QDir().mkpath(folder);
        const std::vector<std::pair<QString, std::pair<QColor, QColor>>> samples{
            {"a black cat asleep on a sunlit windowsill, film grain", {"#2b2d42", "#f2a541"}},
            {"isometric city block at dusk, neon signs, light rain", {"#3a0ca3", "#f72585"}},
            {"watercolor map of an imaginary archipelago", {"#0077b6", "#90e0ef"}},
            {"studio portrait of a ceramic vase with dried flowers, soft light, shallow depth of field, "
             "muted palette, editorial",
             {"#6b705c", "#ddbea9"}},
            {"a cat astronaut floating above the moon", {"#14213d", "#e5e5e5"}},
            {"macro photo of dew on a spider web at sunrise", {"#386641", "#f2e8cf"}},
            {"brutalist concert poster, bold type", {"#d62828", "#fcbf49"}},
            {"low-poly fox in a snowy forest", {"#e76f51", "#e9f5db"}},
        };
        std::vector<GenerationRecord> records;
        // Read once, so that the records are spaced exactly seven hours apart: index 0 is now and
        // index 7 is 49 hours ago, which spreads the cards over more than one day.
        const Timestamp now = floorToSecond(std::chrono::system_clock::now());
        int index = 0;
        for (const auto &[prompt, colors] : samples) {
            GenerationRecord record;
            record.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            record.createdAt = now - std::chrono::hours(7 * index);
            record.prompt = prompt;
            record.seed = 1000 + std::uint64_t(index) * 7919;
            record.steps = 4;
            // Indexes 1, 4 and 7 become 768 by 512 and the others 512 square, so the gallery has
            // to lay out both shapes.
            record.width = index % 3 == 1 ? 768 : 512;
            record.height = 512;
            record.imageFilename = record.id + ".png";
            // Only indexes 2 and 5 carry this metadata, with 40.2 and 43.2 seconds elapsed; the
            // others leave it unset, so both kinds of record appear.
            if (index % 3 == 2) {
                QwenGenerationMetadata metadata;
                metadata.mode = QwenGenerationMode::qwenTurbo;
                metadata.variant = QwenImageVariant::q6K;
                metadata.fastDecode = true;
                metadata.elapsedSeconds = 38.2 + index;
                record.qwenMetadata = metadata;
            }
            QImage picture(int(record.width), int(record.height), QImage::Format_RGB32);
            QPainter painter(&picture);
            QLinearGradient gradient(0, 0, picture.width(), picture.height());
            gradient.setColorAt(0, colors.first);
            gradient.setColorAt(1, colors.second);
            painter.fillRect(picture.rect(), gradient);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            QColor disc = colors.second.lighter(130);
            disc.setAlphaF(0.55f);
            painter.setBrush(disc);
            // The radius shrinks by 6 for each record, from 120 at index 0 to 78 at index 7, so it
            // stays positive for this sample list; a list of more than twenty would not.
            painter.drawEllipse(QPointF(picture.width() * 0.62, picture.height() * 0.4), 120.0 - index * 6,
                                120.0 - index * 6);
            painter.end();
            // One card's picture has gone, so its card reads "No preview".
            if (index != 4)
                picture.save(QDir(folder).filePath(record.imageFilename), "PNG");
            records.push_back(record);
            ++index;
        }
        m_model->sessionModel().setHistory(records);
    }

    // Declared before m_model so that it is destroyed after it: the folder stays on disk until the
    // session is gone.
    QTemporaryDir m_folder;
    std::unique_ptr<Session> m_model;
};

// The inner lambdas delay building a host until its picture is wanted. "cat" occurs in the prompts
// at index 0 and index 4, so the search shot also includes the record without a picture file;
// "zebra" occurs in none.
const ShotGroup group(QStringLiteral("gallery"), Placement::screen, [] {
    return std::vector<Shot>{
        {QStringLiteral("history-empty"), {1100, 720}, [] { return new GalleryHost(false); }},
        {QStringLiteral("history-records"), {1100, 720}, [] { return new GalleryHost(true); }, 700},
        {QStringLiteral("history-search"),
         {1100, 720},
         [] { return new GalleryHost(true, QStringLiteral("cat")); },
         700},
        {QStringLiteral("history-no-matches"),
         {1100, 720},
         [] { return new GalleryHost(true, QStringLiteral("zebra")); }},
    };
});

} // namespace

} // namespace vm::screenshots
