// Elapsed times and paths as the instruments write them.

#include "design/Format.h"

#include <QDir>
#include <QLocale>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vm;

TEST(FormatElapsed, MinutesAndSecondsUnderAnHourHoursFromAnHourNegativesAsZero)
{
    // Fractions of a second are cut, not rounded, so 3599.99 stays under the hour. Hours are
    // neither padded nor wrapped into days: 100000 = 27 × 3600 + 46 × 60 + 40. Values that are not
    // a number, infinite or far too large read as zero.
    const std::vector<std::pair<double, QString>> cases{
        {0, "00:00"},
        {59.9, "00:59"},
        {75, "01:15"},
        {3599, "59:59"},
        {3599.99, "59:59"},
        {3600, "1:00:00"},
        {3725, "1:02:05"},
        {100000, "27:46:40"},
        {-5, "00:00"},
        {-0.5, "00:00"},
        {0.999, "00:00"},
        {360000, "100:00:00"},
        {std::nan(""), "00:00"},
        {std::numeric_limits<double>::infinity(), "00:00"},
        {1e30, "00:00"},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(Format::formatElapsed(seconds), text) << seconds;
}

TEST(FormatTilde, PathsInsideTheHomeFolderStartWithATilde)
{
    const QString home = QStringLiteral("/home/ada");
    // Paths are tidied before the comparison: a trailing slash, a "." step and a doubled slash all
    // disappear.
    const std::vector<std::pair<QString, QString>> cases{
        {"/home/ada/AI/videos/Vellumark", "~/AI/videos/Vellumark"},
        {"/home/ada", "~"},
        {"/home/ada/", "~"},
        {"/home/ada/./AI//x", "~/AI/x"},
        {"/home/adam/AI", "/home/adam/AI"}, // a sibling that shares the prefix
        {"/srv/models", "/srv/models"},
        {"", ""},
    };
    for (const auto &[path, shown] : cases)
        EXPECT_EQ(Format::abbreviatingWithTilde(path, home), shown) << path.toStdString();
    // Without a second argument the real home folder of the user is used.
    EXPECT_EQ(Format::abbreviatingWithTilde(QDir::homePath() + "/AI"), "~/AI");
    // A root home folder abbreviates nothing.
    EXPECT_EQ(Format::abbreviatingWithTilde("/etc/x", "/"), "/etc/x");
}

// One figure for this computer's memory: the meters' limit and the menus' texts agree, and
// neither rounds up to memory the computer lacks.
TEST(FormatMemory, ThisComputersMemoryIsCutToOneDecimalEverywhere)
{
    // A default-constructed QLocale holds the current default. That default applies to the whole
    // process, so it is put back at the end, and the checks between are EXPECTs, which do not
    // leave the test early.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    constexpr std::int64_t GiB = std::int64_t(1) << 30;
    // One byte under 16 GiB shows as 15.9 because the value is cut; rounding would give 16.0. The
    // menu text drops a zero decimal where the meter keeps it, and with a total of 0 the meter
    // shows the used amount alone.
    const struct {
        std::int64_t bytes;
        const char *gigabytes;
        const char *meter; // 3 GiB held against these bytes
    } cases[] = {
        {24 * GiB, "24", "3.00/24.0"},
        {std::int64_t(24682076) * 1024, "23.5", "3.00/23.5"},
        {16 * GiB - 1, "15.9", "3.00/15.9"},
        {GiB / 2, "0.5", "3.00/0.5"},
        {0, "0", "3.00 GB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(Format::memoryGigabytes(c.bytes), QString::fromLatin1(c.gigabytes));
        EXPECT_EQ(Format::memory(3 * GiB, c.bytes), QString::fromLatin1(c.meter));
    }
    // The decimal sign follows the default locale, so the same bytes now show a comma.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(Format::memoryGigabytes(std::int64_t(24682076) * 1024), QStringLiteral("23,5"));
    QLocale::setDefault(before);
}
