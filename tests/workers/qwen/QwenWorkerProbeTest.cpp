/*
 * Probes a scripted worker process and checks what comes back: its help text when it answers, or a
 * sentence for the user when it fails, hangs or cannot start. A scenario has to exist before the
 * probe call, as it scripts what the fake worker does. The capability and commit tests need no
 * process and read plain help text. The fixture looks for leftover probe logs after its tests.
 */
#include "workers/qwen/QwenWorkerProbe.h"

#include "FakeWorkerScenario.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm;
using namespace vm::test;
using namespace std::chrono_literals;

namespace {

class QwenWorkerProbe : public ::testing::Test {
protected:
    void TearDown() override
    {
        // However the probe ended, its log is gone.
        EXPECT_TRUE(QDir(temporary()).entryList({"qwen-probe-*"}, QDir::Files | QDir::Hidden).isEmpty());
    }
    // The fixture does not create this subfolder, so most probes here are handed a path that does
    // not exist yet.
    QString temporary() const { return m_root.filePath("tmp"); }

private:
    QTemporaryDir m_root;
};

} // namespace

TEST_F(QwenWorkerProbe, ReadsTheHelpOfAWorkerThatAnswers)
{
    FakeWorkerScenario scenario("{}");
    const EngineProbe probe = probeEngine(fakeWorkerPath, temporary());
    EXPECT_EQ(probe.failure, std::nullopt);
    EXPECT_TRUE(probe.help.contains("usage: sd-cli"));
    EXPECT_TRUE(engineCapabilities(probe.help));
    EXPECT_EQ(engineCommit(probe.help), "1a2b3c4d");
}

TEST_F(QwenWorkerProbe, AWorkerThatFailsGivesTheExitSentenceAndNoHelp)
{
    FakeWorkerScenario scenario(R"({"exit": 1})");
    EXPECT_EQ(
        probeEngine(fakeWorkerPath, temporary()),
        (EngineProbe{
            "", "The Qwen engine cannot run on this computer (exit 1). Put a working sd-cli on PATH or in "
                "VELLUMARK_SD_CLI, then reinstall the engine."}));
}

TEST_F(QwenWorkerProbe, AWorkerKilledBySomeoneElseReportsTheSignal)
{
    // A signal number takes the place of the exit code in the sentence, so signal 6 reads as "exit
    // 6".
    FakeWorkerScenario scenario(R"({"signal": 6})");
    EXPECT_EQ(probeEngine(fakeWorkerPath, temporary()).failure,
              "The Qwen engine cannot run on this computer (exit 6). Put a working sd-cli on PATH or in "
              "VELLUMARK_SD_CLI, then reinstall the engine.");
}

TEST_F(QwenWorkerProbe, AWorkerThatHangsIsEndedAfterTheTimeLimit)
{
    const EngineProbe expected{
        "", "The Qwen engine did not respond. Put a working sd-cli on PATH or in VELLUMARK_SD_CLI, then "
            "reinstall the engine."};
    // The second script also ignores the request to terminate, so asking politely is not enough to
    // end that worker.
    for (const char *json : {R"({"sleepMs": 60000})", R"({"sleepMs": 60000, "ignoreTerm": true})"}) {
        FakeWorkerScenario scenario(json);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(probeEngine(fakeWorkerPath, temporary(), 200ms), expected) << json;
        // Ten seconds leaves room for a slow machine, yet is far below the 60 seconds the worker
        // would sleep if the probe waited for it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST_F(QwenWorkerProbe, AProgramThatCannotStartGivesTheLaunchError)
{
    QDir().mkpath(temporary());
    // A file created this way has no execute permission, so the launch fails with EACCES.
    const QString plain = QDir(temporary()).filePath("not-a-program");
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(probeEngine(plain, temporary()).failure,
              "Could not start the Qwen engine: " + QString::fromLocal8Bit(std::strerror(EACCES)));
    QFile::remove(plain);
}

TEST(QwenWorkerCapabilities, NeedsAllThreeMarkers)
{
    const QString all = "qwen21-split-mlp-lora-v1 --sigmas --lora-apply-mode";
    EXPECT_TRUE(engineCapabilities(all));
    // One marker is missing and another appears twice, so counting matches up to three would
    // wrongly pass.
    EXPECT_FALSE(engineCapabilities("qwen21-split-mlp-lora-v1 --sigmas --sigmas"));
    EXPECT_FALSE(engineCapabilities("QWEN21-SPLIT-MLP-LORA-V1 --sigmas --lora-apply-mode"));
    EXPECT_FALSE(engineCapabilities(""));
}

TEST(QwenWorkerCommit, TakesTheFirstLowerCaseCommitOfSevenToFortyDigits)
{
    // The edges are length and case: "12345a" has six digits and is too short, 45 letters are cut
    // to the first 40, and upper case does not count.
    const struct {
        QString help;
        std::optional<QString> expected;
    } cases[] = {
        {"sd-cli commit 1a2b3c4d\n", QString("1a2b3c4d")},
        {"commit ABCDEF1", std::nullopt},
        {"commit 12345a", std::nullopt},
        {"commit 1111111 then commit 2222222", QString("1111111")},
        {"commit " + QString(45, 'a'), QString(40, 'a')},
        {"no such line", std::nullopt},
    };
    for (const auto &entry : cases)
        EXPECT_EQ(engineCommit(entry.help), entry.expected) << entry.help.toStdString();
}
