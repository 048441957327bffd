/*
 * Checks the rewriting instructions that systemPrompt and cloudSystemPrompt return for the prompt
 * targets. Short texts are pinned byte for byte by length and hash. The provider overloads are
 * compared with the plain functions, and the cloud qwen document is read for its headings, rules
 * and answer format. The tests share no state, so they can run in any order.
 */
#include "prompt/RewritingInstructions.h"

#include <QCryptographicHash>
#include <QStringList>
#include <gtest/gtest.h>

using namespace vm;

namespace {

TEST(RewritingInstructions, ShortTextsAreTheShippedBytes)
{
    struct Row {
        PromptTarget target;
        qsizetype bytes;
        QByteArray sha256;
    };
    // Sizes count UTF-8 bytes, not QString characters, and the hashes are lower-case hex as toHex
    // writes them. Changing one character of a text means updating its hash here, and its size too
    // if the length changes.
    const Row rows[] = {
        {PromptTarget::studio, 398, "205bf683d7f1c8919627a755d5ff031e956e5933d4b910d39d47fc665bc6b84a"},
        {PromptTarget::fast, 556, "ef5b30064faea3d08b0750c6ffd20becc601ac744d2b53d590a8ee422aa4749f"},
        {PromptTarget::qwen, 778, "cecd41b6caa0066bace0a506956877bd5d7f2070557a941b77c66d921887b0f8"},
    };
    for (const Row &row : rows) {
        const QByteArray text = systemPrompt(row.target).toUtf8();
        EXPECT_EQ(text.size(), row.bytes) << rawValue(row.target).toStdString();
        EXPECT_EQ(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex(), row.sha256);
    }
}

TEST(RewritingInstructions, OnlyTheQwenTargetGetsDifferentTextsOnDeviceAndInTheCloud)
{
    for (PromptTarget target : allPromptTargets) {
        const QString onDevice = systemPrompt(PromptProvider::onDevice, target);
        EXPECT_EQ(onDevice, systemPrompt(target));
        for (PromptProvider cloud : {PromptProvider::openRouter, PromptProvider::openCode}) {
            const QString text = systemPrompt(cloud, target);
            EXPECT_EQ(text, cloudSystemPrompt(target));
            // Both sides are booleans, so this demands equal texts for the other targets and also
            // a differing text for qwen.
            EXPECT_EQ(text == onDevice, target != PromptTarget::qwen) << rawValue(target).toStdString();
        }
    }
}

TEST(RewritingInstructions, CloudQwenTextIsAMarkdownDocumentAskingForTheJsonAnswer)
{
    const QString text = cloudSystemPrompt(PromptTarget::qwen);
    EXPECT_TRUE(text.startsWith("# Image Prompt Rewriting Expert\n"));
    const QStringList headings = {
        "## Step 1 \u2014 Read the brief and split it in two",
        "## Step 2 \u2014 Fix the frame",
        "## Step 3 \u2014 Write the opening sentence",
        "## Step 4 \u2014 Inventory before you write",
        "## Step 5 \u2014 Walk the frame",
        "## Step 6 \u2014 Set every piece of text",
        "## Step 7 \u2014 Give the lighting its own sentence",
        "## Step 8 \u2014 Close with the whole frame",
        "## Throughout",
        "## Language",
        "## Output format",
        "## This app",
    };
    qsizetype last = -1;
    for (const QString &heading : headings) {
        // Newlines on both sides make the heading match as a whole line. A missing heading gives
        // -1, which is never above last, so this one comparison checks both presence and order.
        const qsizetype at = text.indexOf("\n" + heading + "\n");
        EXPECT_GT(at, last) << heading.toStdString();
        last = at;
    }
    for (const char *rule :
         {"**Size.**", "**Observe, don't instruct.**", "**Hedge what you cannot be certain of.**",
          "**Name colours with a modifier, almost never bare.**", "**Give the material, not just the noun.**",
          "**Enumerate; never summarise.**", "**People get their observable surface.**",
          "**Objects by class, not by brand.**", "**Everything holds together physically.**"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(rule))) << rule;
    EXPECT_TRUE(
        text.contains("\n{\"rewritten_prompt\": \"<the description>\", \"wh_ratio\": \"<e.g. 3:2>\"}\n"));
    // Cutting from the last heading on keeps the two checks from being met by words in earlier
    // steps.
    const QString thisApp = text.mid(text.indexOf("## This app"));
    EXPECT_TRUE(thisApp.contains("\"1:1\""));
    EXPECT_TRUE(thisApp.contains("under 18"));
}

} // namespace
