#include "platform/BoundedLog.h"

#include <gtest/gtest.h>

using namespace vm;

TEST(BoundedLog, KeepsTheLastCharactersHoweverMuchIsWritten)
{
    BoundedLog log(16000);
    QString written;
    for (int i = 0; i < 2000; ++i) {
        const QString chunk = QString("%1:").arg(i, 9, 10, QChar('0'));
        written += chunk;
        log.append(chunk);
    }
    ASSERT_EQ(written.size(), 20000);
    EXPECT_EQ(log.text(), written.right(16000));
    EXPECT_EQ(log.tail(1500), written.right(1500));
    EXPECT_EQ(log.tail(20000), written.right(16000));
}

TEST(BoundedLog, CountsAndCutsWholeCharacters)
{
    // "e" + combining acute is one character of two UTF-16 units; the emoji is a surrogate pair.
    const QString accented = QString("e") + QChar(0x0301);
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    BoundedLog log(3);
    log.append("ab");
    log.append(accented);
    log.append(emoji);
    EXPECT_EQ(log.text(), "b" + accented + emoji);
    EXPECT_EQ(log.tail(2), accented + emoji);
    EXPECT_EQ(lastCharacters(emoji + emoji, 1), emoji);
    EXPECT_EQ(lastCharacters("abc", 0), "");
}

TEST(BoundedLog, StartsEmpty)
{
    BoundedLog log(10);
    EXPECT_TRUE(log.isEmpty());
    EXPECT_EQ(log.tail(5), "");
    log.append("x");
    EXPECT_FALSE(log.isEmpty());
}
