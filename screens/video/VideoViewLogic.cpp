/*
 * Maps the video models' values to what the widgets show, mostly through free functions that keep
 * no state. The time and the installed memory come in as parameters, so the same values give the
 * same answer; randomSeedText() is the exception, and some texts also follow the locale and
 * translation. The run bar combines runBarHint() and secondaryButton(), while VideoStatus pairs
 * videoStatus() with millisecondsToNextSecond(), giving both the same instant. The remaining
 * functions format sizes, lengths and files, lay out the artboard and fill the model menu.
 */
#include "screens/video/VideoViewLogic.h"

#include "design/Format.h"
#include "video/VideoCatalogue.h"

#include <QCoreApplication>
#include <QLocale>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vm::videoview {

namespace {

const QString middleDot = QStringLiteral(" \u00B7 ");

} // namespace

RunBarHint runBarHint(const VideoReadiness &readiness)
{
    using Kind = VideoReadiness::Kind;
    const QString info = QStringLiteral("info.circle");
    switch (readiness.kind) {
    case Kind::modelUnavailable:
        return {QObject::tr("Download this model to continue"), info};
    case Kind::engineRequired:
        return {QObject::tr("Install the video engine to continue"), info};
    case Kind::promptRequired:
        return {QObject::tr("Add creative direction to continue"), QStringLiteral("text.cursor")};
    case Kind::experimentalAcknowledgementRequired:
        return {QObject::tr("Accept the experimental profile"), info};
    case Kind::imageRequired:
        return {QObject::tr("Choose a starting image"), info};
    case Kind::videoRequired:
        return {QObject::tr("Choose a source video"), info};
    case Kind::underagePrompt:
        return {QObject::tr("Change the prompt \u2014 minors are blocked"), info};
    // These kinds have no hint of their own and share the text after the switch. The run bar does
    // not ask for a hint when the kind is ready.
    case Kind::unsupported:
    case Kind::imageGenerationBusy:
    case Kind::busy:
    case Kind::ready:
        break;
    }
    // The status line above names the real reason of an unsupported profile.
    return {QObject::tr("Preparing video workspace"), info};
}

std::optional<SecondaryButton> secondaryButton(const VideoReadiness &readiness, VideoRuntime runtime)
{
    using Kind = VideoReadiness::Kind;
    switch (readiness.kind) {
    case Kind::modelUnavailable:
        return SecondaryButton{SecondaryAction::openModels, QObject::tr("Open Models"),
                               QStringLiteral("arrow.down.circle")};
    case Kind::engineRequired:
        // The one case that uses the runtime: the title names the engine that the selected model
        // needs.
        return SecondaryButton{SecondaryAction::installEngine, QObject::tr("Install ") + displayName(runtime),
                               QStringLiteral("wrench.and.screwdriver")};
    case Kind::imageGenerationBusy:
        return SecondaryButton{SecondaryAction::openStudio, QObject::tr("Open Studio"),
                               QStringLiteral("photo")};
    case Kind::imageRequired:
        return SecondaryButton{SecondaryAction::chooseImage, QObject::tr("Choose Image\u2026"),
                               QStringLiteral("photo.badge.plus")};
    case Kind::videoRequired:
        return SecondaryButton{SecondaryAction::chooseVideo, QObject::tr("Choose Video\u2026"),
                               QStringLiteral("film.stack")};
    // Kinds such as promptRequired and underagePrompt have no button, and the run bar then hides
    // its secondary button.
    default:
        return std::nullopt;
    }
}

FitText fitText(VideoCompatibility fit)
{
    switch (fit) {
    case VideoCompatibility::recommended:
        return {QObject::tr("Recommended"), ColorRole::inkSecondary};
    case VideoCompatibility::experimental:
        return {QObject::tr("Experimental \u00B7 Try anyway"), ColorRole::amber};
    case VideoCompatibility::unsupported:
        // Leaves the switch for the final return, so a value outside the enumeration would also
        // read as unsupported.
        break;
    }
    return {QObject::tr("Unsupported on this computer"), ColorRole::red};
}

QString availabilityText(const VideoModelAvailability &availability)
{
    using Kind = VideoModelAvailability::Kind;
    switch (availability.kind) {
    case Kind::downloading:
        return QObject::tr("Downloading");
    case Kind::notInstalled:
        return QObject::tr("Not installed");
    case Kind::installed:
        return QObject::tr("Installed");
    case Kind::partialDownload:
        return QObject::tr("Partial \u00B7 resumable");
    case Kind::volumeOffline:
        return QObject::tr("Model volume offline");
    case Kind::corrupt:
        return QObject::tr("Needs repair");
    case Kind::gatedAuthorizationRequired:
        return QObject::tr("Authorization required");
    }
    // Reached just for a value that matches none of the kinds above.
    return {};
}

QString verificationText(const VideoVerificationState &verification)
{
    using State = VideoVerificationState;
    if (verification.is<State::RenderVerified>())
        return QObject::tr("Render verified");
    if (verification.is<State::Stale>())
        return QObject::tr("Verification stale");
    if (verification.is<State::Failed>())
        return QObject::tr("Verification failed");
    if (verification.is<State::EngineVerified>())
        return QObject::tr("Engine verified");
    // Whatever state is none of the four above reads as untested.
    return QObject::tr("Untested");
}

// The work state is asked before readiness: a running render, then a failure, then a finished
// video. A failure message therefore stays even when the readiness would allow a new render, and
// readiness speaks when none of the three applies.
VideoStatusContent videoStatus(const VideoWorkState &state, const VideoReadiness &readiness,
                               std::optional<Timestamp> startedAt, Timestamp now)
{
    // Starts as a one-line message in the secondary ink, so each branch sets just what differs
    // from that.
    VideoStatusContent content;
    if (const auto *generating = state.as<VideoWorkState::Generating>()) {
        content.kind = VideoStatusContent::Kind::progress;
        content.text = generating->stage;
        content.symbol = QStringLiteral("film");
        content.percentText = Format::percent(generating->progress);
        // At progress 0 the bar value stays empty and the bar is indeterminate, though the
        // percentage text is still set. At 0.25 the bar gets 0.25.
        if (generating->progress > 0)
            content.barValue = generating->progress;
        // Without a start time the elapsed text stays empty and VideoStatus hides that line.
        if (startedAt) {
            const double seconds = std::chrono::duration<double>(now - *startedAt).count();
            content.elapsedText = QCoreApplication::translate("vm::VideoViewLogic", "ELAPSED ") +
                                  Format::formatElapsed(seconds);
        }
        return content;
    }
    if (const auto *failed = state.as<VideoWorkState::Failed>()) {
        content.text = failed->message;
        content.symbol = QStringLiteral("exclamationmark.triangle.fill");
        content.symbolTint = ColorRole::red;
        content.maxLines = 3;
        return content;
    }
    if (state.is<VideoWorkState::Ready>()) {
        content.text = QObject::tr("Video ready");
        content.symbol = QStringLiteral("checkmark.circle.fill");
        content.symbolTint = ColorRole::green;
        return content;
    }
    content.text = readiness.message();
    const bool ready = readiness.kind == VideoReadiness::Kind::ready;
    content.symbol = ready ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("info.circle.fill");
    content.symbolTint = ready ? ColorRole::green : ColorRole::inkSecondary;
    return content;
}

int millisecondsToNextSecond(Timestamp startedAt, Timestamp now)
{
    // The cast drops fractions of a millisecond, so for a start in the past the wait may end
    // slightly after the second boundary but not before it.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - startedAt).count();
    // The start lies ahead of the clock, for instance after the clock was set back. At 250 ms
    // ahead the wait is 250; at 5000 ms ahead it is capped at 1000.
    if (elapsed < 0)
        return int(std::min<std::int64_t>(-elapsed, 1000));
    // After 2300 ms the wait is 1000 - 300 = 700. On an exact second, such as 2000 ms, it is 1000,
    // so the result is never 0 and the timer cannot spin.
    return int(1000 - elapsed % 1000);
}

QString durationText(int frames, int fps)
{
    // 121 frames at 24 fps give 5.04 and read "5.0 sec". With a rate of 0 the divisor becomes 1,
    // so the same frames read "121.0 sec". The decimal sign is a point in every locale.
    return QString::asprintf("%.1f sec", double(frames) / std::max(double(fps), 1.0));
}

QString lengthText(int frames, int fps)
{
    return QString::asprintf("%.1fs", double(frames) / std::max(double(fps), 1.0));
}

QString compactSizeText(int width, int height)
{
    return QString::number(width) + QChar(0x00D7) + QString::number(height);
}

QString sizeText(int width, int height)
{
    return QString::number(width) + QStringLiteral(" \u00D7 ") + QString::number(height);
}

QString runtimeText(const VideoModel &model)
{
    return displayName(model.runtime) + middleDot + model.precision;
}

bool offersPromptEnhancement(const VideoModel &model)
{
    // The second test is a plain substring match, so "2.5" anywhere in the id turns the offer off.
    return model.runtime == VideoRuntime::ltxMLX && !model.id.contains(QStringLiteral("2.5"));
}

QString promptCountText(const QString &prompt)
{
    return QLocale().toString(Format::characterCount(prompt));
}

QString acknowledgementKey(const QString &modelID, VideoCapability mode, int width, int height, int frames,
                           int fps, int steps)
{
    // A change in any one part gives a different key. For a model m at 1280 by 704, 121 frames, 24
    // fps and 30 steps the key is m|mode|1280x704|121|24|30, with the mode's raw value in the
    // second place. The numbers are written without locale grouping, so the key does not depend on
    // the user's language.
    return QStringList{modelID,
                       rawValue(mode),
                       QString::number(width) + QLatin1Char('x') + QString::number(height),
                       QString::number(frames),
                       QString::number(fps),
                       QString::number(steps)}
        .join(QLatin1Char('|'));
}

QString randomSeedText()
{
    // The bound is exclusive, so the values run from 0 to 2147483647 and fit a signed 32-bit
    // integer. The shift is done on an unsigned value because 2^31 itself does not fit a signed
    // one.
    return QString::number(QRandomGenerator::system()->bounded(quint32(1) << 31));
}

std::vector<VideoCapability> modeSegments(const VideoModel &model)
{
    std::vector<VideoCapability> modes;
    // Walks the fixed list and not the model's own data, so the segments keep their order from
    // model to model. A model that supports none gives an empty list.
    for (const VideoCapability mode : allVideoCapabilities)
        if (model.supports(mode))
            modes.push_back(mode);
    return modes;
}

QSizeF artboardSize(QSizeF offered, int videoWidth, int videoHeight)
{
    // The floor of 0.2 keeps a very narrow or zero-width video from giving a sliver, and keeps the
    // division at the end away from zero.
    const double aspect = std::max(double(videoWidth) / std::max(double(videoHeight), 1.0), 0.2);
    // Margins of 140 and 150 are taken off the pane, but neither limit drops below 160, so in a
    // very small pane the artboard can be larger than the pane.
    const double widthLimit = std::max(offered.width() - 140, 160.0);
    const double heightLimit = std::max(offered.height() - 150, 160.0);
    // In a pane of 1000 by 700 the limits are 860 and 550. A 1280 by 704 video would need a width
    // of 1000 for the full height, so it is cut to 860 and becomes 473 high. A 704 by 1280 video
    // gets 302.5 by 550.
    const double width = std::min(aspect * heightLimit, widthLimit);
    return {width, width / aspect};
}

std::int64_t memoryGB(std::int64_t physicalMemoryBytes)
{
    // Integer division: 17179869184 bytes give 16, and one byte less gives 15.
    return physicalMemoryBytes / (std::int64_t(1) << 30);
}

ModelMenuContent modelMenu(const std::vector<VideoModel> &catalogue, const VideoModel &selected,
                           std::int64_t physicalMemoryBytes, const std::set<QString> &downloadedIDs)
{
    ModelMenuContent content;
    content.label = selected.name;
    content.labelMarked = !downloadedIDs.contains(selected.id);
    const std::int64_t memory = memoryGB(physicalMemoryBytes);
    std::int64_t compatible = 0;
    for (const VideoModel &model : catalogue) {
        // A model that needs too much memory gets no row, even when it is installed or selected;
        // the label still names the selected one.
        if (model.minimumMemoryGB > memory)
            continue;
        ++compatible;
        // A tick can appear on installed rows alone. When the selected model is not installed, the
        // mark on the label shows it instead.
        if (downloadedIDs.contains(model.id))
            content.installed.push_back({model.id, model.name, model == selected, false});
        else
            content.available.push_back({model.id,
                                         model.name + middleDot +
                                             QLocale().toString(model.downloadGB, 'f', 1) +
                                             QCoreApplication::translate("vm::VideoViewLogic", " GB"),
                                         false, true});
    }
    // The skipped models. With 7 in the catalogue and 4 that fit, the footer counts 3; when all
    // fit there is no footer.
    const auto left = std::int64_t(catalogue.size()) - compatible;
    if (left > 0)
        content.footer = QObject::tr("%1 more need more than %2 GB")
                             .arg(QString::asprintf("%lld", static_cast<long long>(left)),
                                  Format::memoryGigabytes(physicalMemoryBytes));
    return content;
}

QString fileSizeText(std::optional<std::int64_t> bytes)
{
    return bytes ? Format::byteCount(*bytes) : QObject::tr("Local file");
}

QString imageDetails(std::optional<QSize> pixels, const QString &sizeText)
{
    if (!pixels)
        return sizeText;
    // The parameter sizeText hides the function of the same name, hence the qualified call here
    // and in videoDetails().
    return videoview::sizeText(pixels->width(), pixels->height()) + middleDot + sizeText;
}

QString videoDetails(std::optional<QSize> naturalSize, double seconds, const QString &sizeText)
{
    // The seconds follow the user's locale, so the decimal sign can be a comma here, unlike in
    // durationText().
    const QString duration = QLocale().toString(seconds, 'f', 1) + QObject::tr(" sec") + middleDot + sizeText;
    if (!naturalSize)
        return QObject::tr("Video") + middleDot + duration;
    // The sign of either dimension is dropped, so a width of -1280 reads as 1280.
    return videoview::sizeText(std::abs(naturalSize->width()), std::abs(naturalSize->height())) + middleDot +
           duration;
}

} // namespace vm::videoview
