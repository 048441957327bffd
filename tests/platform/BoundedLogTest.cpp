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

TEST(BoundedLog, OneEndlessCharacterIsCutByLengthToo)
{
    // A letter followed by combining marks is one character however many marks follow.
    const QString marks(4096, QChar(0x0301));
    BoundedLog log(1000);
    log.append("a");
    for (int i = 0; i < 100; ++i)
        log.append(marks);
    const QString kept = log.text();
    EXPECT_LE(kept.size(), BoundedLog::maxCodeUnitsPerCharacter * log.capacity());
    EXPECT_GE(kept.size(), log.capacity());
    EXPECT_EQ(kept, QString(kept.size(), QChar(0x0301))) << "the end of what was written is kept";
    EXPECT_LE(log.tail(300).size(), BoundedLog::maxCodeUnitsPerCharacter * log.capacity());

    // One huge chunk at once is cut the same way, and a surrogate pair is never split.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    BoundedLog single(2);
    single.append(QString("x") + QString(50, QChar(0x0301)) + emoji + emoji);
    EXPECT_LE(single.text().size(), BoundedLog::maxCodeUnitsPerCharacter * 2);
    EXPECT_EQ(single.text(), emoji + emoji);
    EXPECT_EQ(lastCodeUnits(emoji + emoji, 3), emoji);
}
