// Elapsed times and paths as the instruments write them.

#include "design/Format.h"

#include <QDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vm;

TEST(FormatElapsed, MinutesAndSecondsUnderAnHourHoursFromAnHourNegativesAsZero)
{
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
    EXPECT_EQ(Format::abbreviatingWithTilde(QDir::homePath() + "/AI"), "~/AI");
    // A root home folder abbreviates nothing.
    EXPECT_EQ(Format::abbreviatingWithTilde("/etc/x", "/"), "/etc/x");
}
