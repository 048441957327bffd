// Pictures of the Models screen, the Fast DiT model card and the Fast DiT screen in the states
// worth seeing: nothing installed, downloading, installed, rendering, finished.

#include "screens/models/ModelsView.h"
#include "screens/studio/FastImageModelCard.h"
#include "screens/studio/FastImageStudioView.h"
#include "tools/screenshots/ModelsShotWorld.h"
#include "tools/screenshots/Shot.h"
#include "video/VideoCatalogue.h"
#include "video/VideoModelLibrary.h"

#include <QAbstractButton>
#include <QPainter>
#include <QVBoxLayout>

namespace vm::screenshots {

namespace {

// The order counts, because world() compares stages with >=: rendering and finished also get what
// installed sets up. downloading has to stay below installed, or zImageTurbo would be installed
// while its download is being pictured.
enum class Stage { nothing, engineOnly, downloading, installed, rendering, finished };

// Builds a fresh world and drives its models to the stage asked for, pumping events until that
// state is reached, so the caller can put a view on it at once. For engineOnly the worker is
// installed and the blocks after it are skipped.
std::unique_ptr<ShotWorld> world(Stage stage)
{
    auto made = std::make_unique<ShotWorld>();
    if (stage == Stage::nothing)
        return made;
    made->installWorker(stage == Stage::rendering ? 30 : 0);
    if (stage == Stage::downloading) {
        // One model is installed and the other is on its way, so a single picture shows both
        // conditions.
        made->installFast(FastImageModel::flux2Klein4B);
        made->fast().library().download(FastImageModel::zImageTurbo);
        // Waits for the first bytes, so that the card has progress to show and not just a request.
        pumpUntil([&] { return made->fast().library().state(FastImageModel::zImageTurbo).bytesWritten > 0; });
    }
    if (stage >= Stage::installed)
        made->installFast(FastImageModel::zImageTurbo);
    if (stage >= Stage::rendering) {
        // Prompt, canvas and seed go in before generate(), which takes no arguments and has to
        // find them in the model.
        made->fast().setPrompt(
            QStringLiteral("A lighthouse on a basalt cliff at dusk, warm sun low over the sea, "
                           "long exposure, 35 mm film"));
        made->fast().setCanvasPreset(FastImageCanvas::portrait);
        made->fast().setSeedText(QStringLiteral("42"));
        made->fast().generate();
        // rendering stops waiting as soon as the model reports generating, so the view opens in
        // the middle of the run. finished pumps on until the model is no longer busy, with a limit
        // of its own, since a whole run takes longer than its start.
        if (stage == Stage::rendering)
            pumpUntil([&] { return made->fast().state().kind == QwenGenerationState::Kind::generating; });
        else
            pumpUntil([&] { return !made->fast().state().isBusy(); }, 15000);
    }
    return made;
}

template <typename View> QWidget *host(Stage stage, int width = 0)
{
    // The holder takes over the world first, and the view is then built on references taken from
    // holder->world(). The world therefore has to stay with the holder for as long as the view
    // lives.
    auto *holder = new ShotHost(world(stage));
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(width ? 24 : 0, width ? 24 : 0, width ? 24 : 0, width ? 24 : 0);
    layout->addWidget(new View(holder->world().fast(), holder->world().root->sessionModel(), holder));
    return holder;
}

// The card on the screen's paper, as the Models screen shows it.
class CardPage : public ShotHost {
public:
    using ShotHost::ShotHost;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
    }
};

QWidget *card(Stage stage)
{
    auto *holder = new CardPage(world(stage));
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->addWidget(
        new FastImageModelCard(holder->world().fast(), holder->world().root->sessionModel(), holder));
    // The stretch takes up the spare height, so the card keeps its natural height at the top of
    // the page.
    layout->addStretch(1);
    return holder;
}

// Puts the Models screen on a world that is already made. The failures shot needs this overload,
// since its world is built with 3 * shotGiB, which no Stage does.
QWidget *models(std::unique_ptr<ShotWorld> made, ModelLibraryCategory category,
                std::function<void(ShotWorld &)> prepare = {})
{
    auto *holder = new ShotHost(std::move(made));
    // Runs before ModelsView is built, so the screen opens on the prepared state. The default is
    // an empty function, and calling that would throw, hence the test.
    if (prepare)
        prepare(holder->world());
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    Session &session = *holder->world().root;
    auto *view = new ModelsView(ModelsScreenModels{session.sessionModel(), session.presetLibrary(),
                                                   *session.qwenModel(), *session.fastModel(),
                                                   session.video(), *session.videoModelLibrary()},
                                holder);
    view->setCategory(category);
    layout->addWidget(view);
    return holder;
}

// Same screen, with the world built from a stage; prepare can then add to that stage.
QWidget *models(Stage stage, ModelLibraryCategory category, std::function<void(ShotWorld &)> prepare = {})
{
    return models(world(stage), category, std::move(prepare));
}

// What a person does on the Models screen once it shows: picks the other category.
void pick(QWidget &screen, ModelLibraryCategory category)
{
    // The button is found by object name, so these names must match those the screen gives its
    // segments. If none matches, nothing is clicked and the picture shows the first category.
    const QString name = category == ModelLibraryCategory::videos ? QStringLiteral("models.category.videos")
                                                                  : QStringLiteral("models.category.images");
    if (auto *segment = screen.findChild<QAbstractButton *>(name))
        segment->click();
}

// The group gets a function and each shot a lambda, so no world is built until present() calls
// make. The 400 is the settle time in milliseconds: above zero it allows animations and keeps the
// event loop running before the picture is taken.
const ShotGroup cards(QStringLiteral("models-cards"), [] {
    return std::vector<Shot>{
        {QStringLiteral("fastcard-not-installed"), {880, 520}, [] { return card(Stage::nothing); }},
        {QStringLiteral("fastcard-downloading"), {880, 520}, [] { return card(Stage::downloading); }, 400},
        {QStringLiteral("fastcard-installed"), {880, 520}, [] { return card(Stage::installed); }},
    };
});

const ShotGroup group(QStringLiteral("models"), Placement::screen, [] {
    return std::vector<Shot>{
        {QStringLiteral("fast-not-installed"),
         {1280, 840},
         [] { return host<FastImageStudioView>(Stage::nothing); }},
        {QStringLiteral("fast-installed-idle"),
         {1280, 840},
         [] { return host<FastImageStudioView>(Stage::installed); }},
        {QStringLiteral("fast-rendering"),
         {1280, 840},
         [] { return host<FastImageStudioView>(Stage::rendering); },
         400},
        {QStringLiteral("fast-finished"),
         {1280, 840},
         [] { return host<FastImageStudioView>(Stage::finished); }},
        {QStringLiteral("models-images"),
         {1280, 2900},
         [] {
             // engineOnly leaves the weights to this step: q4K is installed, q6K is caught in
             // mid-download, and the studio's work state is set by hand, with no download behind
             // it.
             return models(Stage::engineOnly, ModelLibraryCategory::images, [](ShotWorld &w) {
                 w.installQwen(QwenImageVariant::q4K);
                 w.qwen().library().download(QwenImageVariant::q6K);
                 pumpUntil([&] { return w.qwen().library().state(QwenImageVariant::q6K).bytesWritten > 0; });
                 w.root->studio().setWorkState(WorkState::downloading(0.37, 48e6));
             });
         },
         400},
        {QStringLiteral("models-images-fresh"),
         {1280, 840},
         [] { return models(Stage::nothing, ModelLibraryCategory::images); }},
        {QStringLiteral("models-videos"),
         {1280, 1600},
         [] { return models(Stage::nothing, ModelLibraryCategory::videos); }},
        {QStringLiteral("models-videos-installing"),
         {1280, 840},
         [] {
             return models(Stage::nothing, ModelLibraryCategory::videos, [](ShotWorld &w) {
                 // The install is started and not waited for; the 600 ms settle time lets it get
                 // under way. front() needs a catalogue with at least one entry.
                 w.root->videoModelLibrary()->installEngine(videoModelCatalogue().front());
             });
         },
         600},
        {QStringLiteral("models-images-failures"),
         {1280, 1500},
         [] {
             // Too little room for any weights, and no sd-cli anywhere: each card's failure wraps.
             return models(std::make_unique<ShotWorld>(3 * shotGiB), ModelLibraryCategory::images,
                           [](ShotWorld &w) {
                               w.qwen().library().installEngine();
                               w.qwen().library().download(QwenImageVariant::q4K);
                               w.fast().library().download(FastImageModel::zImageTurbo);
                           });
         }},
        // The states a category switch reaches, both ways: the screen shows one list, then the
        // other is picked.
        {QStringLiteral("models-videos-switched"),
         {1280, 1600},
         [] { return models(Stage::nothing, ModelLibraryCategory::images); },
         0,
         Placement::screen,
         [](QWidget &screen) { pick(screen, ModelLibraryCategory::videos); }},
        {QStringLiteral("models-images-switched"),
         {1280, 840},
         [] { return models(Stage::nothing, ModelLibraryCategory::videos); },
         0,
         Placement::screen,
         [](QWidget &screen) { pick(screen, ModelLibraryCategory::images); }},
    };
});

} // namespace

} // namespace vm::screenshots
