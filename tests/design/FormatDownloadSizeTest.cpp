/*
 * Checks the texts for download sizes, which are counted in binary units though labelled MB and
 * GB.
 */
#include "design/Format.h"

#include <gtest/gtest.h>

using namespace vm;

TEST(FormatDownloadSize, GigabytesFromATenthOnMegabytesBelowNeverZeroGigabytes)
{
    constexpr std::int64_t mib = std::int64_t(1) << 20;
    constexpr std::int64_t gib = std::int64_t(1) << 30;
    // The unit switches at a tenth of 2^30 bytes; 680 MiB is 680 / 1024 = 0.66, shown as 0.7 GB.
    const struct {
        std::int64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0.0 MB"},
        {32'086'425, "30.6 MB"}, // the tiny autoencoder
        {gib / 10 - 1, "102.4 MB"},
        {gib / 10 + 1, "0.1 GB"},
        {1'610'612'736, "1.5 GB"},
        {6'696'836'004, "6.2 GB"},
        {680 * mib, "0.7 GB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Format::downloadSize(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}
