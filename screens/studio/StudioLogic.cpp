/*
 * Turns model values into what the Studio screen shows: labels, lamp colours, bar fractions,
 * slider positions and menu indexes. Widgets call these functions when they refresh, and some
 * functions build on others, as wordMeter does on wordCount and the caption and menu entries do on
 * sizeText. Nothing is stored between calls, so the functions can be called in any order. Being
 * free functions without tr(), they name the translation context "vm::StudioLogic" by hand.
 */
#include "screens/studio/StudioLogic.h"

#include "core/PromptAgeGuard.h"
#include "design/Format.h"

#include <QCoreApplication>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace vm::studio {

// The state's type alone decides the look. The last return takes every state without a branch, so
// a newly added state reads NOT LOADED until it gets its own test.
ChipLook chip(const WorkState &state)
{
    if (state.is<WorkState::Downloading>())
        return {QCoreApplication::translate("vm::StudioLogic", "DOWNLOADING"), ColorRole::amber};
    if (state.is<WorkState::Loading>())
        return {QCoreApplication::translate("vm::StudioLogic", "LOADING"), ColorRole::amber};
    if (state.is<WorkState::Ready>())
        return {QCoreApplication::translate("vm::StudioLogic", "RESIDENT"), ColorRole::green};
    if (state.is<WorkState::Generating>())
        return {QCoreApplication::translate("vm::StudioLogic", "SAMPLING"), ColorRole::green};
    if (state.is<WorkState::Failed>())
        return {QCoreApplication::translate("vm::StudioLogic", "FAULT"), ColorRole::red};
    return {QCoreApplication::translate("vm::StudioLogic", "NOT LOADED"), ColorRole::inkFaint};
}

namespace {
bool isWordSeparator(QChar c)
{
    switch (c.unicode()) {
    case 0x0020:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}
} // namespace

int wordCount(const QString &prompt)
{
    int words = 0;
    bool inWord = false;
    for (const QChar c : prompt) {
        if (isWordSeparator(c)) {
            inWord = false;
        } else if (!inWord) {
            // Only the step from separator to word counts, so leading, trailing and repeated
            // separators add nothing: "a", two spaces, "b" and a final line feed give 2.
            inWord = true;
            ++words;
        }
    }
    return words;
}

WordMeter wordMeter(const QString &prompt)
{
    const int n = wordCount(prompt);
    // The bar stops at full while the text keeps the real count: 100 words give 1.0 and "100 / 77
    // TOK".
    return {std::min(double(n) / 77.0, 1.0),
            QCoreApplication::translate("vm::StudioLogic", "%1 / 77 TOK").arg(n)};
}

bool showsPlaceholder(const QString &text)
{
    return text.isEmpty();
}

QString negativeHeader(const QString &negativePrompt)
{
    return negativePrompt.isEmpty() ? QCoreApplication::translate("vm::StudioLogic", "NEGATIVE \u2014 EMPTY")
                                    : QCoreApplication::translate("vm::StudioLogic", "NEGATIVE \u2014 SET");
}

bool ageGuardMatches(const QString &prompt)
{
    return PromptAgeGuard::matchedPattern(prompt).has_value();
}

QString heldByText(WorkspaceSection holder)
{
    return QCoreApplication::translate("vm::StudioLogic", "PROCESSOR HELD BY %1 RENDER")
        .arg(title(holder).toUpper());
}

std::optional<StatusLine> statusLine(const WorkState &state, std::optional<WorkspaceSection> heldBy)
{
    if (const auto *failed = state.as<WorkState::Failed>())
        return StatusLine{failed->message, 10.5, ColorRole::red, 2};
    if (heldBy)
        return StatusLine{heldByText(*heldBy), 10, ColorRole::amber, 1};
    return std::nullopt;
}

BusyOverlayContent overlay(const WorkState &state)
{
    // Zero becomes an absent value, not a value of 0. A NaN also fails v > 0 and is treated the
    // same way.
    const auto positive = [](double v) -> std::optional<double> {
        return v > 0 ? std::optional<double>(v) : std::nullopt;
    };
    if (const auto *d = state.as<WorkState::Downloading>())
        return {QCoreApplication::translate("vm::StudioLogic", "DOWNLOADING WEIGHTS"), positive(d->progress)};
    if (const auto *l = state.as<WorkState::Loading>())
        return {QCoreApplication::translate("vm::StudioLogic", "LOADING INTO MEMORY"), positive(l->progress)};
    // Raising the total to at least 1 avoids a division by zero when a run has no total yet. Step
    // 5 of 20 gives 0.25; step 0 gives the label without a value.
    if (const auto *g = state.as<WorkState::Generating>())
        return {QString::asprintf("STEP %lld / %lld", (long long)g->step, (long long)g->total),
                positive(double(g->step) / double(std::max<std::int64_t>(g->total, 1)))};
    return {};
}

std::int64_t denoiseSteps(const WorkState &state, std::int64_t steps, std::size_t durations)
{
    if (const auto *g = state.as<WorkState::Generating>())
        return g->total;
    // With 20 steps set and 25 durations recorded the result is 25, so lowering the setting after
    // a run cuts off no recorded step.
    return std::max<std::int64_t>(steps, std::int64_t(durations));
}

QString sizeText(std::int64_t width, std::int64_t height)
{
    return QStringLiteral("%1 \u00D7 %2").arg(width).arg(height);
}

QStringList canvasCaption(std::int64_t width, std::int64_t height)
{
    return {sizeText(width, height) + QCoreApplication::translate("vm::StudioLogic", " PX"),
            QCoreApplication::translate("vm::StudioLogic", "SRGB \u00B7 8 BIT")};
}

QSize captionSize(const QImage &shown, std::int64_t width, std::int64_t height)
{
    if (!shown.isNull())
        return shown.size();
    return {int(width), int(height)};
}

QString outputField(const std::optional<QByteArray> &data)
{
    // Only a missing value means no output; a byte array that is present but empty still gets the
    // PNG text with its size.
    if (!data)
        return QCoreApplication::translate("vm::StudioLogic", "NO OUTPUT");
    return QCoreApplication::translate("vm::StudioLogic", "PNG \u00B7 ") + Format::byteCount(data->size());
}

std::vector<LineageRow> lineage(const std::vector<GenerationRecord> &history,
                                const std::optional<GenerationRecord> &current)
{
    std::vector<LineageRow> rows;
    for (std::size_t i = 0; i < std::min(history.size(), lineageLength); ++i) {
        const GenerationRecord &record = history[i];
        const QString digits = QString::number(record.seed);
        // right(6) returns the whole string when it is shorter, so seed 1234567890 gives "…567890"
        // and seed 42 gives "…42".
        rows.push_back({record.id, QStringLiteral("\u2026") + digits.right(6),
                        QStringLiteral("%1\u00D7%2").arg(record.width).arg(record.height),
                        current && current->id == record.id});
    }
    return rows;
}

QString guidanceText(double guidance)
{
    return QLocale().toString(guidance, 'f', 1);
}

int guidanceSliderPosition(double guidance)
{
    // std::clamp would let a NaN through, and rounding it has no defined result. Infinities also
    // end at 0, not at the upper limit.
    if (!std::isfinite(guidance))
        return 0;
    // Clamping first keeps the rounded result within 0 to 40. A value of 7.5 gives 15; 7.3 gives
    // 14.6, rounds to 15 and would read back as 7.5.
    return int(std::lround(std::clamp(guidance, 0.0, 20.0) * 2));
}

double guidanceFromSliderPosition(int position)
{
    return std::clamp(position, 0, 40) / 2.0;
}

// Keeps the order of the options, so a menu index is also an index into them;
// SamplerSection::chooseCanvas relies on this.
QStringList canvasLabels(const std::vector<GenerationCanvas> &options)
{
    QStringList labels;
    for (const GenerationCanvas &canvas : options)
        labels << sizeText(canvas.width, canvas.height);
    return labels;
}

std::optional<std::size_t> canvasIndex(const std::vector<GenerationCanvas> &options, std::int64_t width,
                                       std::int64_t height)
{
    for (std::size_t i = 0; i < options.size(); ++i)
        if (options[i].width == width && options[i].height == height)
            return i;
    return std::nullopt;
}

} // namespace vm::studio
