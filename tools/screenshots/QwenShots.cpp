/*
 * Pictures the Qwen screen in chosen states without rendering anything. Each shot opens the view
 * on a fresh session, takes the inputs the view has read, overwrites some fields and applies the
 * result. Signals from the workspace are blocked before that, since an update from it could
 * replace the made-up state. The fields are set by hand, so a shot must keep them consistent with
 * each other.
 */
#include "screens/studio/QwenView.h"
#include "tools/screenshots/Shot.h"
#include "tools/screenshots/StudioShotRig.h"
#include "workspace/QwenStudioModel.h"

#include <QDir>

namespace vm::screenshots {

namespace {

// The Qwen screen on a fresh session, then shown with `change` applied to what it read.
// The workspace's signals are held, so the picture keeps that state.
QwenStudioView *qwenShot(std::int64_t memoryGiB, const std::function<void(qwen::QwenInputs &)> &change)
{
    // The session needs an owner before the view exists, so it is made with holder. holder then
    // becomes a child of the view and is deleted along with it, after the view's own destructor
    // has run.
    auto *holder = new QObject;
    Session *model = makeShotModel(holder, memoryGiB);
    auto *view = new QwenStudioView(*model->qwenModel(), model->sessionModel());
    holder->setParent(view);
    model->qwenModel()->blockSignals(true);
    model->qwenModel()->library().blockSignals(true);
    // Starting from what the view has read means that change() sets only the fields its shot is
    // about.
    qwen::QwenInputs inputs = view->inputs();
    change(inputs);
    view->apply(inputs);
    return view;
}

// Everything a render needs is on disk.
void installed(qwen::QwenInputs &in)
{
    // canGenerate is left out on purpose: shots that want it set it themselves, and the others
    // keep the value that was read.
    in.variantInstalled = {true, true, true, false};
    in.engineReady = true;
    in.engineSupportsTurbo = true;
    in.isReady = true;
    in.visionWeightsInstalled = true;
    in.tinyDecoderInstalled = true;
}

QStringList referenceFiles()
{
    const QString folder = shotRoot() + QStringLiteral("/references");
    QDir().mkpath(folder);
    QStringList paths;
    const QSize sizes[] = {{1200, 800}, {800, 1000}, {900, 900}};
    for (int i = 0; i < 3; ++i) {
        const QString path = folder + QStringLiteral("/reference-%1.png").arg(i + 1);
        // Files are written once and then reused, so a change to the artwork shows only after the
        // old ones are deleted.
        if (!QFile::exists(path)) {
            QImage art = sampleArtwork(sizes[i]);
            // The second picture is mirrored left to right, to tell it from the others by more
            // than its shape.
            if (i == 1)
                art = art.mirrored(true, false);
            art.save(path);
        }
        paths << path;
    }
    return paths;
}

const QString prompt = QStringLiteral("a glass teapot on a walnut table, soft window light, 35 mm");

const ShotGroup group(QStringLiteral("qwen"), Placement::screen, [] {
    return std::vector<Shot>{
        {QStringLiteral("qwen-no-weights"),
         {1280, 840},
         [] { return qwenShot(16, [](qwen::QwenInputs &in) { in.prompt = prompt; }); },
         300},
        {QStringLiteral("qwen-references"),
         {1280, 840},
         [] {
             return qwenShot(64, [](qwen::QwenInputs &in) {
                 installed(in);
                 in.prompt = prompt;
                 in.references = referenceFiles();
                 in.canGenerate = true;
             });
         },
         600},
        {QStringLiteral("qwen-turbo-over-limit"),
         {1280, 840},
         [] {
             return qwenShot(64, [](qwen::QwenInputs &in) {
                 installed(in);
                 in.prompt = prompt;
                 in.mode = QwenGenerationMode::turbo;
                 // Gives four entries from three files, as mid(0, 1) repeats the first path.
                 in.references = referenceFiles() + referenceFiles().mid(0, 1);
                 in.turboAdapterInstalled = false;
             });
         },
         600},
        {QStringLiteral("qwen-rendering"),
         {1280, 840},
         [] {
             return qwenShot(64, [](qwen::QwenInputs &in) {
                 installed(in);
                 in.prompt = prompt;
                 in.state = QwenGenerationState::generating(3, 8);
                 // Three durations go with step 3 of 8; the finished shot lists eight.
                 in.stepDurations = {38.2, 36.9, 37.4};
             });
         },
         700},
        {QStringLiteral("qwen-finished-transparent"),
         {1280, 840},
         [] {
             return qwenShot(64, [](qwen::QwenInputs &in) {
                 installed(in);
                 in.prompt = prompt;
                 in.transparentBackground = true;
                 in.state = QwenGenerationState::of(QwenGenerationState::Kind::completed);
                 in.imageData = pngBytes(sampleArtwork({1024, 1024}, true));
                 // Set by hand to agree with the picture above; nothing here works it out from the
                 // PNG bytes.
                 in.resultHasAlpha = true;
                 in.stepDurations = {38.2, 36.9, 37.4, 37.0, 36.8, 37.1, 37.3, 36.6};
                 in.canGenerate = true;
             });
         },
         300},
        {QStringLiteral("qwen-failed"),
         {1280, 840},
         [] {
             return qwenShot(64, [](qwen::QwenInputs &in) {
                 installed(in);
                 in.prompt = prompt;
                 in.state = QwenGenerationState::failed(
                     QStringLiteral("The image worker stopped with exit status 3 before it wrote an image."));
                 in.canGenerate = true;
             });
         },
         300},
    };
});

} // namespace
} // namespace vm::screenshots
