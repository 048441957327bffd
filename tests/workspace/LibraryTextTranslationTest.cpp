// The sentences the libraries below the screens build reach the user through translation, each
// whole: a translator sees one sentence with its placeholders, and the values are put in after
// it has translated, so that a value holding "%1" or "%" is never read as a placeholder.

#include "core/HistoryStore.h"
#include "core/Telemetry.h"
#include "diffusion/ImageGenerationEngineError.h"
#include "diffusion/nebulith/RepositoryDownload.h"
#include "prompt/PromptAssistTypes.h"
#include "video/VideoGenerationError.h"
#include "video/VideoReadiness.h"
#include "workers/qwen/QwenImageEngineError.h"

#include <QCoreApplication>
#include <QTranslator>

#include <gtest/gtest.h>

namespace vm {
namespace {

// Marks every text of the program's own contexts, so that a sentence built from several
// translated pieces shows several marks and one built past translation shows none.
class MarkingTranslator : public QTranslator {
public:
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (!QByteArray(context).startsWith("vm::"))
            return {};
        return QStringLiteral("[") + QString::fromUtf8(sourceText) + QStringLiteral("]");
    }
    bool isEmpty() const override { return false; }
};

class LibraryTextTranslation : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QCoreApplication::installTranslator(&m_translator)); }
    void TearDown() override { QCoreApplication::removeTranslator(&m_translator); }

private:
    MarkingTranslator m_translator;
};

TEST_F(LibraryTextTranslation, EachSentenceIsTranslatedWholeWithItsValuesPutInAfterwards)
{
    // A value with a placeholder of its own must come through as it is.
    const QString odd = QStringLiteral("50% of %1");
    const struct {
        const char *what;
        QString shown;
        QString expected;
    } cases[] = {
        {"image history",
         message(HistoryError{HistoryError::Kind::writeFile, odd, QStringLiteral("disk full")}),
         QStringLiteral("[Could not save the file %1: %2]").arg(odd, QStringLiteral("disk full"))},
        {"thermal word", thermalStateWord(ThermalState::serious), QStringLiteral("[SERIOUS]")},
        {"Qwen file", QwenImageEngineError::modelCorrupted(odd).message(),
         QStringLiteral("[The downloaded file “%1” is incomplete or corrupted. Delete the model and download "
                        "it again.]")
             .arg(odd)},
        {"Qwen memory", QwenImageEngineError::insufficientMemory(40, 16).message(),
         QStringLiteral(
             "[This configuration needs about 40 GB memory; this computer has 16 GB. Choose a smaller "
             "variant or resolution.]")},
        {"Qwen worker", QwenImageEngineError::workerCrashed(odd).message(),
         QStringLiteral("[The inference worker stopped unexpectedly: %1]").arg(odd)},
        {"model download", ImageGenerationEngineError::downloadFailed(odd).message(),
         QStringLiteral("[The model download failed: %1]").arg(odd)},
        {"repository",
         nebulith::DownloadError{
             nebulith::DownloadError::Kind::missingFiles, "org/model%1", {"a.json", "b%2"}}
             .message(),
         QStringLiteral("[The model repository org/model%1 is missing required files: a.json, b%2. Choose "
                        "another model or report this repository change.]")},
        {"video readiness", VideoReadiness::engineRequired(odd).message(),
         QStringLiteral("[Install the %1 engine to continue]").arg(odd)},
        {"video failure", VideoGenerationError::generationFailed(odd).message(),
         QStringLiteral("[Video generation failed. %1]").arg(odd)},
        {"provider", message(PromptAssistError::http(502, odd)),
         QStringLiteral("[Provider returned 502. %1]").arg(odd)},
        {"provider address", message(PromptAssistError::badBaseUrl()),
         QStringLiteral("[Provider returned 0. [Bad base URL.]]")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.shown.toStdString(), c.expected.toStdString()) << c.what;
}

} // namespace
} // namespace vm
