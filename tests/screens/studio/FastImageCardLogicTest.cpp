// The Fast DiT card's row rules as tables: space rounded up and truncated, the warning order,
// the control per install state and when download and delete are blocked.

#include "screens/studio/FastImageCardLogic.h"

#include <gtest/gtest.h>

using namespace vm;

namespace {

// The type is 64-bit because the byte counts built from it, such as 8 * gib, no longer fit in 32
// bits.
constexpr std::int64_t gib = std::int64_t(1) << 30;
using Kind = QwenDownloadState::Kind;

// Inputs of a row with no warning and nothing blocked. Each table below changes one or a few of
// these fields, so a difference in the result comes from that change alone. The state is left at
// its default, which the tables set where it matters.
FastCardInputs base()
{
    FastCardInputs in;
    // One byte over 7 GiB makes the needed space round up to 8 GB, the figure the warning texts
    // quote and the limit the space cases test against.
    in.requiredFreeBytes = 7 * gib + 1;
    in.availableSpaceGB = 50;
    in.engineReady = true;
    return in;
}

} // namespace

TEST(FastImageCardLogic, NeededSpaceIsRoundedUpOnlyWhenTheQuotientIsNotWhole)
{
    // The cases sit on both sides of a whole GiB: gib gives 1 and gib + 1 gives 2, while 8 * gib
    // stays 8 instead of becoming 9. A single byte already counts as 1 GB, and zero stays 0.
    const struct {
        std::int64_t bytes;
        std::int64_t gb;
    } cases[] = {{0, 0}, {1, 1}, {gib, 1}, {gib + 1, 2}, {8 * gib, 8}, {8 * gib + 1, 9}};
    for (const auto &c : cases)
        EXPECT_EQ(wholeGBRoundedUp(c.bytes), c.gb) << c.bytes;
}

TEST(FastImageCardLogic, WarningsFollowTheirOrderAndTheInstallState)
{
    // The need is rounded up but the available space is cut off, so 5.9 reads as 5 GB and 7.99 as
    // 7 GB. The comparison uses the rounded need: 7.99 GB is more than 7 GiB plus one byte, yet it
    // still warns, and exactly 8 does not.
    const struct {
        Kind kind;
        MemoryFitRating fit;
        double available;
        FastCardWarning warning;
        const char *text;
    } cases[] = {
        {Kind::notDownloaded, MemoryFitRating::fits, 50, FastCardWarning::none, ""},
        {Kind::notDownloaded, MemoryFitRating::tight, 50, FastCardWarning::none, ""},
        {Kind::notDownloaded, MemoryFitRating::fits, 5.9, FastCardWarning::needsSpace,
         "Needs about 8 GB free (5 GB available)"},
        {Kind::partial, MemoryFitRating::fits, 7.99, FastCardWarning::needsSpace,
         "Needs about 8 GB free (7 GB available)"},
        {Kind::failed, MemoryFitRating::fits, 0, FastCardWarning::needsSpace,
         "Needs about 8 GB free (0 GB available)"},
        {Kind::notDownloaded, MemoryFitRating::fits, 8, FastCardWarning::none, ""},
        // Neither installed nor downloading rows talk about space.
        {Kind::installed, MemoryFitRating::fits, 1, FastCardWarning::none, ""},
        {Kind::downloading, MemoryFitRating::fits, 1, FastCardWarning::none, ""},
        // Memory comes first, in every state.
        {Kind::notDownloaded, MemoryFitRating::exceeds, 1, FastCardWarning::notSuitable,
         "Not suitable for this computer"},
        {Kind::installed, MemoryFitRating::exceeds, 50, FastCardWarning::notSuitable,
         "Not suitable for this computer"},
    };
    for (const auto &c : cases) {
        // A fresh copy per case keeps one case's changes out of the next.
        FastCardInputs in = base();
        in.state.kind = c.kind;
        in.fit = c.fit;
        in.availableSpaceGB = c.available;
        const FastCardRow row = fastCardRow(in);
        EXPECT_EQ(row.warning, c.warning) << int(c.kind) << ' ' << c.available;
        EXPECT_EQ(row.warningText, QString::fromUtf8(c.text)) << int(c.kind) << ' ' << c.available;
    }
}

TEST(FastImageCardLogic, DownloadAndDeleteAreBlockedByTheirOwnConditions)
{
    // Space, engine and memory affect the download but leave delete free, since removing weights
    // needs none of them. A render blocks just the delete, and a running download blocks both.
    // Tight memory blocks nothing, unlike memory that is exceeded. The 7.9 GB case falls short of
    // the rounded 8 GB.
    const struct {
        const char *name;
        // The lambdas capture nothing, so they convert to plain function pointers.
        void (*change)(FastCardInputs &);
        bool downloadBlocked;
        bool deleteBlocked;
    } cases[] = {
        {"all clear", [](FastCardInputs &) {}, false, false},
        {"engine missing", [](FastCardInputs &in) { in.engineReady = false; }, true, false},
        {"not enough space", [](FastCardInputs &in) { in.availableSpaceGB = 7.9; }, true, false},
        {"exceeds memory", [](FastCardInputs &in) { in.fit = MemoryFitRating::exceeds; }, true, false},
        {"tight memory", [](FastCardInputs &in) { in.fit = MemoryFitRating::tight; }, false, false},
        {"a download runs", [](FastCardInputs &in) { in.isDownloading = true; }, true, true},
        {"a render runs", [](FastCardInputs &in) { in.renderBusy = true; }, false, true},
    };
    for (const auto &c : cases) {
        FastCardInputs in = base();
        c.change(in);
        const FastCardRow row = fastCardRow(in);
        EXPECT_EQ(row.downloadBlocked, c.downloadBlocked) << c.name;
        EXPECT_EQ(row.deleteBlocked, c.deleteBlocked) << c.name;
    }
}

TEST(FastImageCardLogic, EachInstallStateHasItsControl)
{
    const struct {
        QwenDownloadState state;
        FastCardControl control;
    } cases[] = {
        {QwenDownloadState::notDownloaded(), FastCardControl::download},
        {QwenDownloadState::partial(12), FastCardControl::resume},
        {QwenDownloadState::downloading(0.4, QStringLiteral("vae.safetensors"), 4, 10),
         FastCardControl::progress},
        {QwenDownloadState::failed(QStringLiteral("The download failed.")), FastCardControl::retry},
        {QwenDownloadState::installed(), FastCardControl::ready},
    };
    for (const auto &c : cases) {
        FastCardInputs in = base();
        // The whole state is replaced, not just its kind, so the progress figures and the failure
        // text are there as well.
        in.state = c.state;
        EXPECT_EQ(fastCardRow(in).control, c.control) << int(c.state.kind);
    }
}

TEST(FastImageCardLogic, SizesAreWholeGibibytesWithOneDecimalAndTitlesNameTheModel)
{
    // The divisor is 1024³: 6,696,836,004 bytes are about 6.24 GiB and print as 6.2, where a
    // division by 10⁹ would print 6.7. Zero falls back to the smaller unit and reads 0.0 MB.
    EXPECT_EQ(fastCardSize(6'696'836'004), QStringLiteral("6.2 GB"));
    EXPECT_EQ(fastCardSize(7'134'122'044), QStringLiteral("6.6 GB"));
    EXPECT_EQ(fastCardSize(0), QStringLiteral("0.0 MB"));
    EXPECT_EQ(fastDeleteTitle(FastImageModel::zImageTurbo), QStringLiteral("Delete Z-Image Turbo?"));
    EXPECT_EQ(fastDeleteTitle(FastImageModel::flux2Klein4B), QStringLiteral("Delete FLUX.2 klein 4B?"));
}
