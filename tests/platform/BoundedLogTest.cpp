#include "platform/BoundedLog.h"

#include <QTextBoundaryFinder>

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

namespace {

qsizetype graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

} // namespace

TEST(BoundedLog, KeepsItsCapacityInCharactersOfManyUnits)
{
    // Each of these is one character a user sees, of 5 to 19 UTF-16 units.
    const QString technologist = QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB");
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBB\xE2\x80\x8D\xF0\x9F\x91\xA9"
                                             "\xF0\x9F\x8F\xBB\xE2\x80\x8D\xF0\x9F\x91\xA7\xF0\x9F\x8F\xBB"
                                             "\xE2\x80\x8D\xF0\x9F\x91\xA6\xF0\x9F\x8F\xBB");
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
    ASSERT_EQ(technologist.size(), 5);
    ASSERT_EQ(family.size(), 19);
    for (const QString &character : {technologist, family, flag}) {
        BoundedLog log(8000);
        QString written;
        for (int i = 0; i < 10000; ++i) {
            const QString chunk = QString::number(i % 10) + character;
            written += chunk;
            log.append(chunk);
        }
        EXPECT_EQ(graphemeCount(log.text()), 8000) << character.size();
        EXPECT_EQ(log.text(), lastCharacters(written, 8000)) << character.size();
        EXPECT_EQ(log.tail(3), character + QString("9") + character) << character.size();
    }
}

TEST(BoundedLog, JoinsACharacterSplitAcrossAppends)
{
    // A process's output may be cut anywhere between two code points: inside an emoji
    // sequence, between a letter and its accent, between the two halves of a flag.
    const QString technologist = QString::fromUtf8("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB");
    const QString accented = QString("e") + QChar(0x0301);
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");
    BoundedLog log(3);
    const std::pair<QString, qsizetype> cuts[] = {{technologist, 2}, {accented, 1}, {flag, 2}};
    for (const auto &[character, at] : cuts) {
        log.append(character.first(at));
        log.append(character.sliced(at));
    }
    EXPECT_EQ(log.text(), technologist + accented + flag);
    EXPECT_EQ(log.tail(1), flag);
    log.append("x");
    EXPECT_EQ(log.text(), accented + flag + "x");
}
