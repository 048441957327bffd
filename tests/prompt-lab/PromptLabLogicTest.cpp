/*
 * Checks the functions that turn the lab's state into labels, colours and button states, calling
 * them with plain values and no widget or event loop. Where a test has a table, each row is one
 * input with the result it must give. Results are mostly compared as whole values, so a label with
 * the right words but the wrong colour still fails. The strings are the exact screen text,
 * capitals included, so a change of wording has to be made here as well.
 */
#include "prompt/lab/PromptLabLogic.h"

#include <gtest/gtest.h>

using namespace vm;

TEST(PromptLabLogic, TheHeaderStatusFollowsTheProviderAndTheKeyAsTyped)
{
    const std::optional<QString> unavailable =
        QStringLiteral("No on-device model is available on this computer.");
    // onDevice holds the reason the on-device model cannot run; nullopt means that it can.
    struct Case {
        PromptProvider provider;
        QString key;
        bool onlyInSession;
        std::optional<QString> onDevice;
        LabText expected;
    };
    // The key is not trimmed: a single space already reads KEY SET. The on-device reason is
    // ignored for a cloud provider, and onlyInSession matters only once there is a key, so an
    // empty one stays NO KEY.
    const Case cases[] = {
        {PromptProvider::openRouter, "", false, std::nullopt, {"NO KEY", ColorRole::inkFaint}},
        {PromptProvider::openCode, " ", false, std::nullopt, {"KEY SET", ColorRole::green}},
        {PromptProvider::openRouter, "sk", false, unavailable, {"KEY SET", ColorRole::green}},
        {PromptProvider::openRouter, "sk", true, std::nullopt, {"KEY NOT SAVED", ColorRole::amber}},
        {PromptProvider::openRouter, "", true, std::nullopt, {"NO KEY", ColorRole::inkFaint}},
        {PromptProvider::onDevice, "", false, unavailable, {"NOT READY", ColorRole::inkFaint}},
        {PromptProvider::onDevice, "", false, std::nullopt, {"READY", ColorRole::green}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(headerStatus(c.provider, c.key, c.onlyInSession, c.onDevice), c.expected)
            << rawValue(c.provider).toStdString();
    EXPECT_EQ(privacyNote(PromptProvider::openCode),
              (LabText{"CLOUD · TEXT LEAVES THIS COMPUTER", ColorRole::amber}));
    EXPECT_EQ(privacyNote(PromptProvider::onDevice),
              (LabText{"ON-DEVICE · TEXT STAYS ON THIS COMPUTER", ColorRole::green}));
    EXPECT_EQ(onDeviceCaption(unavailable), (LabText{*unavailable, ColorRole::amber}));
    EXPECT_EQ(onDeviceCaption(std::nullopt).role, ColorRole::inkMuted);
}

TEST(PromptLabLogic, ContextAndCatalogueReadouts)
{
    // Lengths are cut to whole thousands of 1000, not 1024: 131072 gives 131K and 999 gives 0K. A
    // model without a length reads the same dash as no model at all.
    const std::pair<std::optional<qint64>, QString> contexts[] = {
        {131072, "131K"}, {8192, "8K"}, {999, "0K"}, {200000, "200K"}, {std::nullopt, "—"}};
    for (const auto &[length, text] : contexts)
        EXPECT_EQ(contextLabel(AssistModel{"id", "name", false, length}), text);
    EXPECT_EQ(contextLabel(std::nullopt), "—");
    // The label has no singular form, so one model still reads "1 MODELS".
    EXPECT_EQ(catalogueText(1), "1 MODELS");
    EXPECT_EQ(catalogueText(42), "42 MODELS");
}

TEST(PromptLabLogic, WordsAreSeparatedByPlainSpacesOnly)
{
    // Only the space character splits words: "one\ntwo" counts as 1 and "tab\tseparated words" as
    // 2. A run of spaces adds no empty word, so "a b  c" is 3.
    const std::pair<QString, int> cases[] = {{"a b  c", 3}, {"one\ntwo", 1}, {"one", 1},
                                             {"  ", 0},     {"", 0},         {"tab\tseparated words", 2}};
    for (const auto &[text, words] : cases)
        EXPECT_EQ(wordCount(text), words) << text.toStdString();
    // The first flag chooses between a count, even of 0, and an empty label. The last one,
    // reasoning, wins over both, so three words with reasoning on still read REASONING.
    EXPECT_EQ(counter(true, 1, false), (LabText{"1 WORDS", ColorRole::inkFaint}));
    EXPECT_EQ(counter(true, 0, false), (LabText{"0 WORDS", ColorRole::inkFaint}));
    EXPECT_EQ(counter(false, 0, false), (LabText{"", ColorRole::inkFaint}));
    EXPECT_EQ(counter(false, 0, true), (LabText{"REASONING", ColorRole::inkSecondary}));
    EXPECT_EQ(counter(true, 3, true), (LabText{"REASONING", ColorRole::inkSecondary}));
}

TEST(PromptLabLogic, WordsCountedPieceByPieceMatchTheWholeCount)
{
    // Pieces cut inside words, inside runs of spaces and at their edges.
    const std::vector<QStringList> streams = {
        {"A br", "ass diving", " helmet"},
        {"one ", " two", "  "},
        {"", "x", "", "y z"},
        {" ", "a", " ", "b"},
        {"line\n", "break"},
        {"tab\t", "word"},
    };
    for (const QStringList &pieces : streams) {
        // The counter has to remember whether the last piece ended inside a word. Counting the
        // first stream's pieces separately would give 2 + 2 + 1 = 5, while the joined text has 4
        // words.
        WordCounter counter;
        for (const QString &piece : pieces)
            counter.add(piece);
        EXPECT_EQ(counter.count(), wordCount(pieces.join(QString()))) << pieces.join('|').toStdString();
    }
}

TEST(PromptLabLogic, TheResultPaneShowsOneThingByTheTable)
{
    struct Case {
        QString result;
        bool reasoning;
        bool working;
        ResultDisplay display;
    };
    // Text wins over everything, then reasoning, then waiting; the pane is empty only when all
    // three are absent.
    const Case cases[] = {
        {"x", true, true, ResultDisplay::text},      {"x", false, false, ResultDisplay::text},
        {"", true, false, ResultDisplay::reasoning}, {"", true, true, ResultDisplay::reasoning},
        {"", false, true, ResultDisplay::waiting},   {"", false, false, ResultDisplay::empty},
    };
    for (const Case &c : cases)
        EXPECT_EQ(resultDisplay(c.result, c.reasoning, c.working), c.display);
    EXPECT_EQ(emptyDisplayText(true), "WAITING FOR FIRST TOKEN");
    EXPECT_EQ(emptyDisplayText(false), "NO PROMPT YET");
}

TEST(PromptLabLogic, ButtonsFollowTheKeyTheWorkAndCanRun)
{
    // The last field is the dimming and follows the empty key alone, while enabling needs a key
    // and no fetch under way.
    EXPECT_EQ(fetchButton("", false), (FetchButtonState{"FETCH MODELS", false, true}));
    EXPECT_EQ(fetchButton("k", false), (FetchButtonState{"FETCH MODELS", true, false}));
    EXPECT_EQ(fetchButton("k", true), (FetchButtonState{"FETCHING", false, false}))
        << "disabled while working, but not dimmed";
    EXPECT_EQ(fetchButton("", true), (FetchButtonState{"FETCHING", false, true}));

    // The arguments are whether a run is possible and whether one is under way. The frame is
    // optional: the ready button has none, the working one gets a line.
    const RunButtonState ready = runButton(true, false);
    EXPECT_EQ(ready.title, "WRITE PROMPT");
    EXPECT_TRUE(ready.enabled);
    EXPECT_EQ(ready.text, ColorRole::paper);
    EXPECT_EQ(ready.fill, ColorRole::ink);
    EXPECT_EQ(ready.frame, std::nullopt);
    const RunButtonState working = runButton(false, true);
    EXPECT_EQ(working.title, "WORKING");
    EXPECT_FALSE(working.enabled);
    EXPECT_EQ(working.text, ColorRole::inkMuted);
    EXPECT_EQ(working.fill, ColorRole::well);
    EXPECT_EQ(working.frame, ColorRole::line);

    EXPECT_EQ(sendTitle(PromptTarget::qwen), "SEND TO QWEN 2.1");
    EXPECT_EQ(sendTitle(PromptTarget::fast), "SEND TO FAST DIT");
    EXPECT_EQ(sendTitle(PromptTarget::studio), "SEND TO STUDIO");
}
