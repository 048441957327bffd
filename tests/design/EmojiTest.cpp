// Emoji in prompts: drawn in colour from the emoji font (scripts/install-deps installs it),
// whole (a skin tone stays on its emoji), in every face the screens write prompts with.

#include "design/Typography.h"
#include "design/widgets/PromptBox.h"
#include "design/widgets/TextView.h"
#include "tests/design/WidgetProbe.h"

#include <QGlyphRun>
#include <QPlainTextEdit>
#include <QTextLayout>
#include <gtest/gtest.h>

using namespace vm;
using namespace vm::test;

namespace {

const QString fox = QStringLiteral("a fox \U0001F98A");
const QString thumbs = QStringLiteral("\U0001F44D\U0001F3FD");

// Colour emoji leave saturated pixels; text, and the boxes drawn for missing glyphs, are grey.
int colouredPixels(const QImage &image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor colour = image.pixelColor(x, y);
            if (colour.alpha() > 200 && colour.hsvSaturation() > 120 && colour.value() > 80)
                ++count;
        }
    }
    return count;
}

int glyphCount(const QFont &font, const QString &text)
{
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    int glyphs = 0;
    for (const QGlyphRun &run : layout.glyphRuns())
        glyphs += int(run.glyphIndexes().size());
    return glyphs;
}

} // namespace

TEST(Emoji, PromptsShowTheirEmojiInColourAndWholeInEveryFaceTheyAreWrittenIn)
{
    const struct {
        const char *where;
        QFont font;
    } faces[] = {
        {"prompt boxes", Typography::system(12.5)},
        {"history card prompt", Typography::system(13, QFont::Medium)},
        {"history card lines", Typography::system(12)},
        {"prompt lab result", Typography::system(15)},
        {"body", Typography::body()},
    };
    for (const auto &face : faces) {
        TextView view(fox + u' ' + thumbs, face.font, ColorRole::ink);
        EXPECT_GT(colouredPixels(render(view)), 10) << face.where;
        EXPECT_EQ(glyphCount(face.font, thumbs), 1) << face.where << ": the skin tone stays on its emoji";
    }

    // Typed into a prompt box.
    PromptBox box(QStringLiteral("Describe the image."), 84, QStringLiteral("Prompt"));
    box.editor()->setPlainText(fox);
    EXPECT_GT(colouredPixels(render(box, QSize(320, 84))), 10);
}
