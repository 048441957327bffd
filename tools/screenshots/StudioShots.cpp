/*
 * Builds the studio screen's pictures by putting a session's models straight into the wanted
 * state, with no engine at work. The makers in the group call studioShot(), which creates a
 * session, lets a callback set its models, builds the view on them and ties the session's life to
 * the view. The artwork, PNG and history helpers supply the results and records that some
 * callbacks hand over. A maker runs anew for each picture, so no state carries over from one
 * picture to the next.
 */
#include "design/widgets/DisclosureGroup.h"
#include "design/widgets/PromptBox.h"
#include "screens/studio/StudioColumn.h"
#include "screens/studio/StudioView.h"
#include "tools/screenshots/Shot.h"
#include "tools/screenshots/StudioShotRig.h"
#include "workspace/SessionModel.h"
#include "workspace/StudioModel.h"

#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QUuid>

namespace vm::screenshots {

QImage sampleArtwork(QSize size, bool transparent)
{
    QImage image(size, QImage::Format_ARGB32);
    // A QImage made from a size starts with undefined pixels, so it is cleared even when the sky
    // is going to cover it.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = size.width();
    const qreal h = size.height();
    if (!transparent) {
        QLinearGradient sky(0, 0, 0, h);
        sky.setColorAt(0, QColor(0x1d, 0x2b, 0x53));
        sky.setColorAt(0.55, QColor(0xc8, 0x5a, 0x54));
        sky.setColorAt(1, QColor(0xf6, 0xb2, 0x6b));
        p.fillRect(image.rect(), sky);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xe1, 0x9c));
    // Painted before the hills, which cover its lower part. Both radii come from the width, so it
    // stays round in any format: at 1024 x 768 the centre is near (635, 369) and the radius near
    // 123.
    p.drawEllipse(QPointF(w * 0.62, h * 0.48), w * 0.12, w * 0.12);
    const QColor hills[] = {QColor(0x6b, 0x3e, 0x5e), QColor(0x3f, 0x2a, 0x4a), QColor(0x22, 0x1a, 0x33)};
    for (int i = 0; i < 3; ++i) {
        QPainterPath path;
        // Each later hill starts lower and is painted over the one before it, from back to front:
        // at a height of 768 the bases lie near 476, 553 and 630.
        const qreal base = h * (0.62 + 0.1 * i);
        path.moveTo(0, h);
        path.lineTo(0, base);
        // The remainder sets how far each ridge point rises, in steps of 0.06 of the height. For i
        // = 0 it runs 0, 3, 2, 1, 0 and so on, for i = 2 it runs 0, 1, 2, 3, 0, and for i = 1 it
        // stays 0, which gives a level ridge.
        for (int x = 0; x <= 8; ++x)
            path.lineTo(w * x / 8.0, base - h * 0.06 * ((x * (i + 3)) % 4));
        path.lineTo(w, h);
        p.setBrush(hills[i]);
        p.drawPath(path);
    }
    return image;
}

QByteArray pngBytes(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

namespace {

StudioView *studioShot(const std::function<void(StudioModel &, SessionModel &)> &setUp)
{
    // The view is built on the session's models, so the session needs an owner before there is a
    // view. The holder is that owner, and becomes the view's child afterwards so that deleting the
    // view deletes the session too.
    auto *holder = new QObject;
    Session *model = makeShotModel(holder);
    setUp(model->studio(), model->sessionModel());
    auto *view = new StudioView(model->studio(), model->sessionModel());
    holder->setParent(view);
    return view;
}

// Every call makes new random ids, so records from two calls do not match; a caller that needs the
// same record twice must keep the list.
std::vector<GenerationRecord> sampleHistory()
{
    std::vector<GenerationRecord> records;
    // Paired with `sizes` by index, so the two arrays and the loop's bound must agree. The first
    // seed is above 4294967295 and needs more than 32 bits.
    const std::uint64_t seeds[] = {8812734401ULL, 1234, 42, 7700219};
    const std::pair<int, int> sizes[] = {{1024, 1024}, {1024, 768}, {768, 1024}, {512, 512}};
    for (int i = 0; i < 4; ++i) {
        GenerationRecord record;
        record.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        record.seed = seeds[i];
        record.width = sizes[i].first;
        record.height = sizes[i].second;
        records.push_back(record);
    }
    return records;
}

const QString prompt =
    QStringLiteral("a lighthouse on a cliff at dusk, long exposure, violet sky, warm windows, film grain");

const ShotGroup group(QStringLiteral("studio"), Placement::screen, [] {
    return std::vector<Shot>{
        {QStringLiteral("studio-empty"),
         {1280, 840},
         [] { return studioShot([](StudioModel &, SessionModel &) {}); },
         300},
        {QStringLiteral("studio-typing"),
         {1280, 840},
         [] {
             StudioView *view = studioShot([](StudioModel &m, SessionModel &) {
                 m.setPrompt(prompt);
                 m.setNegativePrompt(QStringLiteral("blurry"));
                 m.setSeedText(QStringLiteral("1234"));
             });
             // Focus and the open group belong to the widgets and not to the models, so they are
             // set once the view exists. It is not shown yet: Qt keeps the focus request until the
             // window becomes active.
             view->column()->conditioning()->prompt()->editor()->setFocus();
             view->column()->conditioning()->negativeGroup()->setExpanded(true);
             return view;
         },
         300},
        {QStringLiteral("studio-age-guard"),
         {1280, 840},
         [] {
             return studioShot([](StudioModel &m, SessionModel &) {
                 m.setPrompt(QStringLiteral("portrait of a 12 year old"));
             });
         },
         300},
        {QStringLiteral("studio-generating"),
         {1280, 840},
         [] {
             return studioShot([](StudioModel &m, SessionModel &session) {
                 m.setPrompt(prompt);
                 session.setHistory(sampleHistory());
                 m.setWorkState(WorkState::generating(2, 4));
                 // Two durations to go with the 2 in generating(2, 4); the finished picture lists
                 // four.
                 m.setStepDurations({0.82, 0.64});
             });
         },
         700},
        {QStringLiteral("studio-downloading"),
         {1280, 840},
         [] {
             return studioShot([](StudioModel &m, SessionModel &) {
                 m.setPrompt(prompt);
                 m.setWorkState(WorkState::downloading(0.37, 4.2e6));
             });
         },
         700},
        {QStringLiteral("studio-finished"),
         {1280, 840},
         [] {
             return studioShot([](StudioModel &m, SessionModel &session) {
                 // Kept in one variable because the current record must be one of the history's: a
                 // second call would give it another id.
                 const std::vector<GenerationRecord> history = sampleHistory();
                 m.setPrompt(prompt);
                 m.setWidth(1024);
                 m.setHeight(768);
                 session.setHistory(history);
                 m.setCurrentRecord(history.front());
                 // The artwork goes in both encoded and as pixels. Drawing it twice is harmless,
                 // since nothing in it is random.
                 m.setCurrentImage(pngBytes(sampleArtwork({1024, 768})), sampleArtwork({1024, 768}));
                 m.setWorkState(WorkState::ready(ModelPreset::sdxlTurbo));
                 m.setStepDurations({0.91, 0.62, 0.60, 0.58});
             });
         },
         300},
        {QStringLiteral("studio-failed"),
         {1280, 840},
         [] {
             return studioShot([](StudioModel &m, SessionModel &) {
                 m.setPrompt(prompt);
                 m.setSeedText(QStringLiteral("x"));
                 // The message is handed over ready-made, so it has to be kept in step with the
                 // seed text above by hand.
                 m.setWorkState(WorkState::failed(QStringLiteral(
                     "Seed must be a positive whole number, or left blank for a random seed.")));
             });
         },
         300},
    };
});

} // namespace
} // namespace vm::screenshots
