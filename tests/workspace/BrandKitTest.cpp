/*
 * Checks the brand kit from storage to output. Values are read from and written straight to the
 * settings, with defaults standing in for what is not stored, and signals are sent when a value as
 * read really changes. The prompts, the export document and the proposed file name are built from
 * plain values without a live kit. Writing the export and reading typed colors are tested on their
 * own, including the cases that fail.
 */
#include "workspace/BrandKit.h"

#include "platform/Settings.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <unistd.h>

namespace vm {
namespace {

TEST(BrandKit, KeysDefaultsAndImmediateStoring)
{
    QTemporaryDir folder;
    Settings settings(folder.filePath("settings.ini"));
    BrandKit kit(settings);
    // The order matters: entries are compared by position with allBrandSettings(), so a new
    // setting has to be added here at the same place.
    const std::vector<std::pair<QString, QString>> expected{
        {"brand.name", "My Brand"},
        {"brand.tagline", "Make something worth remembering."},
        {"brand.positioning", "A confident, modern brand that makes complex ideas feel simple."},
        {"brand.audience", "Creative professionals and independent teams"},
        {"brand.voice", "Clear, optimistic, direct"},
        {"brand.visualStyle", "Editorial photography, generous negative space, soft directional light"},
        {"brand.primary", "#7257F5"},
        {"brand.secondary", "#EE58B4"},
        {"brand.accent", "#5FE0B7"},
        {"brand.headingFont", "Inter Display"},
        {"brand.bodyFont", "Inter"},
    };
    // An assertion that ends the test, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(allBrandSettings().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(settingsKey(allBrandSettings()[i]), expected[i].first);
        EXPECT_EQ(kit.value(allBrandSettings()[i]), expected[i].second);
    }
    EXPECT_EQ(kit.values(), BrandKitValues::defaults());
    // Both default fonts are ones the design ships, so the pickers have them.
    for (const char *font : {"Inter", "Inter Display"})
        EXPECT_NE(std::find(brandFonts().begin(), brandFonts().end(), font), brandFonts().end()) << font;

    QSignalSpy changed(&kit, &BrandKit::changed);
    // Text is stored as typed, leading spaces and unfinished hex included, so a half-typed color
    // is not altered under the user's hands.
    kit.setValue(BrandSetting::primaryHex, "  7257f");
    kit.setValue(BrandSetting::brandName, "");
    kit.setValue(BrandSetting::brandName, "");
    // Three calls give two signals, as the second empty name changes nothing.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(settings.value("brand.primary").toString(), "  7257f");
    // A stored empty text stays empty and does not fall back to "My Brand".
    EXPECT_EQ(kit.value(BrandSetting::brandName), "");
}

TEST(BrandKit, TheValuesAreOnePropertyThatNotifiesOncePerRealChange)
{
    QTemporaryDir folder;
    Settings settings(folder.filePath("settings.ini"));
    BrandKit kit(settings);
    QSignalSpy values(&kit, &BrandKit::valuesChanged);
    QSignalSpy changed(&kit, &BrandKit::changed);

    kit.setValue(BrandSetting::tagline, "Roasted slowly.");
    EXPECT_EQ(values.count(), 1);
    EXPECT_EQ(changed.count(), 1);
    BrandKitValues expected = BrandKitValues::defaults();
    expected[BrandSetting::tagline] = "Roasted slowly.";
    // Reads through Qt's property system, which also proves that the value type can travel in a
    // QVariant.
    EXPECT_EQ(kit.property("values").value<BrandKitValues>(), expected);

    // None of these changes what the kit reads: the same text, a default written out, and a
    // longer text cut to what is already stored.
    kit.setValue(BrandSetting::tagline, "Roasted slowly.");
    kit.setValue(BrandSetting::voice, defaultValue(BrandSetting::voice));
    kit.setValue(BrandSetting::brandName, QString(maximumLength(BrandSetting::brandName), 'x'));
    // The new tagline made the first signal and the full-length name the second. The repeated
    // tagline and the written-out default voice added none.
    EXPECT_EQ(values.count(), 2);
    // Five characters too many are cut off, which leaves exactly the name stored before.
    kit.setValue(BrandSetting::brandName, QString(maximumLength(BrandSetting::brandName) + 5, 'x'));
    EXPECT_EQ(values.count(), 2);
    EXPECT_EQ(changed.count(), 2);
}

TEST(BrandKit, PromptsOfTheDefaultsAndOfEmptyValues)
{
    const BrandKitValues kit = BrandKitValues::defaults();
    EXPECT_EQ(
        generationPrompt(kit),
        "Brand: My Brand. Positioning: A confident, modern brand that makes complex ideas feel simple. "
        "Audience: Creative professionals and independent teams. Voice: Clear, optimistic, direct. Visual "
        "direction: Editorial photography, generous negative space, soft directional light. Palette: primary "
        "#7257F5, secondary #EE58B4, accent #5FE0B7. Avoid off-brand colors, clutter, generic stock imagery, "
        "and inconsistent typography.");
    // The tagline goes in as it stands, with its own full stop, while the visual style gets one
    // from the template.
    EXPECT_EQ(
        campaignPrompt(kit),
        "Campaign image for My Brand. Make something worth remembering. Editorial photography, generous "
        "negative space, soft directional light. Use #7257F5, #EE58B4, and #5FE0B7.");
    EXPECT_TRUE(directionText(kit).endsWith("accent #5FE0B7."));
    // The direction text is the generation prompt without its closing sentence on what to avoid,
    // so a change to one has to keep the other in step.
    EXPECT_EQ(directionText(kit) +
                  " Avoid off-brand colors, clutter, generic stock imagery, and inconsistent "
                  "typography.",
              generationPrompt(kit));

    // Empty values leave their label and punctuation in place, and nothing is trimmed: the spaces
    // around the tagline add to those of the template, giving two on either side.
    BrandKitValues empty = kit;
    empty[BrandSetting::brandName] = "";
    empty[BrandSetting::tagline] = " two\nlines ";
    EXPECT_TRUE(generationPrompt(empty).startsWith("Brand: . Positioning: "));
    EXPECT_TRUE(campaignPrompt(empty).startsWith("Campaign image for .  two\nlines  Editorial"));
}

TEST(BrandKit, ProposedFileNames)
{
    // Spaces, slashes and control characters become one hyphen apiece, without merging or
    // trimming, so "A  B" gives "A--B". With its slashes replaced, "../etc/x" is a single file
    // name and not a path. The null character is appended separately because a C string literal
    // would end there.
    for (const auto &[name, proposed] : std::vector<std::pair<QString, QString>>{
             {"My Brand", "My-Brand-brand-kit.json"},
             {"", "-brand-kit.json"},
             {"A  B", "A--B-brand-kit.json"},
             {" Acme ", "-Acme--brand-kit.json"},
             {"AC/DC", "AC-DC-brand-kit.json"},
             {"../etc/x", "..-etc-x-brand-kit.json"},
             {QString("a\tb") + QChar(0) + "c", "a-b-c-brand-kit.json"},
             {"Café & Co.", "Café-&-Co.-brand-kit.json"},
         })
        EXPECT_EQ(proposedExportFileName(name), proposed) << name.toStdString();
}

TEST(BrandKit, ExportDocumentIsSortedStringsWithEscapedSlashes)
{
    BrandKitValues kit = BrandKitValues::defaults();
    kit[BrandSetting::voice] = "warm/direct";
    const QByteArray bytes = brandKitJSON(kit);
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    // QJsonObject returns its keys sorted whatever the bytes look like, so this checks which
    // members exist. Their order in the document is checked further down.
    EXPECT_EQ(object.keys(), (QStringList{"audience", "colors", "generationPrompt", "name", "positioning",
                                          "tagline", "typography", "visualStyle", "voice"}));
    EXPECT_EQ(object["colors"].toObject().keys(), (QStringList{"accent", "primary", "secondary"}));
    EXPECT_EQ(object["typography"].toObject()["heading"].toString(), "Inter Display");
    EXPECT_EQ(object["typography"].toObject()["body"].toString(), "Inter");
    EXPECT_EQ(object["voice"].toString(), "warm/direct");
    // Parsing removes the escape, so it can be seen only in the raw bytes.
    EXPECT_TRUE(bytes.contains("\"warm\\/direct\""));
    // The members in this order in the bytes, nested objects indented.
    qsizetype at = 0;
    for (const char *key : {"\"audience\"", "\"colors\"", "\"accent\"", "\"primary\"", "\"secondary\"",
                            "\"generationPrompt\"", "\"name\"", "\"positioning\"", "\"tagline\"",
                            "\"typography\"", "\"body\"", "\"heading\"", "\"visualStyle\"", "\"voice\""}) {
        const qsizetype next = bytes.indexOf(key, at);
        // Each search starts at the previous key, so a key that is missing (-1) or stands too
        // early fails here.
        ASSERT_GT(next, at) << key;
        at = next;
    }
    // Eight spaces are two levels of four, as the colors sit one object deep.
    EXPECT_TRUE(bytes.contains("\n        \"accent\""));
}

TEST(BrandKit, WritingReplacesAtomicallyAndReportsFailure)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("kit.json");
    EXPECT_EQ(writeBrandKit(path, "first"), std::nullopt);
    EXPECT_EQ(writeBrandKit(path, "second"), std::nullopt);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "second");
    file.close();

    // A destination that cannot exist (its folder is a file) fails, whoever runs the test.
    const std::optional<QString> impossible = writeBrandKit(path + "/inside.json", "x");
    ASSERT_TRUE(impossible.has_value());
    EXPECT_FALSE(impossible->isEmpty());

    // The skip comes after the impossible destination, so root still tests one failure.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    const QString locked = folder.filePath("locked");
    QDir().mkpath(locked);
    const QString kept = locked + "/kit.json";
    ASSERT_EQ(writeBrandKit(kept, "old"), std::nullopt);
    // Without write permission on the folder no file can be created or renamed in it, though
    // kit.json itself stays writable. Overwriting it in place would succeed, so the failure shows
    // that the write goes through a new file.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
    const std::optional<QString> failure = writeBrandKit(kept, "new");
    // Permissions go back before the assertions, because a failed one leaves the test at once and
    // the temporary folder could then not be deleted.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->isEmpty());
    QFile old(kept);
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "old");
}

TEST(BrandKit, ColorsFromTypedHex)
{
    const QColor gray = brandGray();
    // Outer spaces and number signs are dropped, then exactly six characters must remain, or the
    // result is gray. Six characters that are not hex give black: "GGGGGG" reads as 0. A partly
    // readable text keeps its number, so "12345G" becomes 0x012345 and "0x1234" becomes 0x001234.
    for (const auto &[text, color] : std::vector<std::pair<QString, QColor>>{
             {"#7257F5", QColor(0x72, 0x57, 0xF5)},
             {"7257f5", QColor(0x72, 0x57, 0xF5)},
             {"  #7257F5  ", QColor(0x72, 0x57, 0xF5)},
             {"##7257F5##", QColor(0x72, 0x57, 0xF5)},
             {"#7257F", gray},
             {"#7257F5AA", gray},
             {"12345G", QColor(0x01, 0x23, 0x45)},
             {"GGGGGG", QColor(0, 0, 0)},
             {"0x1234", QColor(0, 0x12, 0x34)},
             {"", gray},
             {"\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9", QColor(0, 0, 0)},
         })
        EXPECT_EQ(colorFromHex(text), color) << text.toStdString();
    // Built from fractions on purpose: QColor stores 16 bits per channel, so QColor(128, 128, 128)
    // would not compare equal to this.
    EXPECT_EQ(gray, QColor::fromRgbF(0.5f, 0.5f, 0.5f));
}

} // namespace
} // namespace vm
