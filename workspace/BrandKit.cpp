/*
 * Keeps the brand's texts, colours and fonts in the settings, and builds prompts, an export
 * document and drawable colours from them. Each setting has a length limit, a key and a default;
 * reading and writing both pass through boundedText(), so even a stored text that is too long
 * reaches its reader cut. values() copies all settings into one BrandKitValues, and the prompt and
 * JSON builders work on such a copy without touching the settings. brandKitJSON() makes the bytes
 * of an export, and writeBrandKit() puts bytes into a file.
 */
#include "workspace/BrandKit.h"

#include "platform/Observable.h"
#include "platform/Settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTextBoundaryFinder>

namespace vm {

// The limits count grapheme clusters, the characters a reader sees, because boundedText() measures
// in them. The 0 at the end is for a value that no case names, and would cut every text to
// nothing.
int maximumLength(BrandSetting setting)
{
    switch (setting) {
    case BrandSetting::brandName:
        return 80;
    case BrandSetting::tagline:
        return 160;
    case BrandSetting::audience:
    case BrandSetting::voice:
        return 200;
    case BrandSetting::positioning:
    case BrandSetting::visualStyle:
        return 1000;
    case BrandSetting::primaryHex:
    case BrandSetting::secondaryHex:
    case BrandSetting::accentHex:
        return 16;
    case BrandSetting::headingFont:
    case BrandSetting::bodyFont:
        return 100;
    }
    return 0;
}

// Cuts only between grapheme clusters, so a letter with a combining accent or an emoji of several
// code points is kept or dropped whole. With a limit of 2, "abc" passes the boundaries 1 and 2 and
// gives "ab".
QString boundedText(const QString &text, int limit)
{
    // Every character is at least one code unit: a text this short is within the limit.
    if (text.size() <= limit)
        return text;
    // Only the text's start is looked at, so that cutting a pasted megabyte costs what the kept
    // part costs. A character is rarely more than a few code units.
    constexpr qsizetype unitsPerCharacter = 16;
    // For the tagline this is 160 * 16 = 2560 code units at most.
    const QString head = text.left(qsizetype(limit) * unitsPerCharacter);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, head);
    qsizetype end = 0;
    qsizetype previous = 0;
    for (int count = 0; count < limit; ++count) {
        const qsizetype next = graphemes.toNextBoundary();
        // The head ran out before the limit was reached. If it is the whole text, the text fits.
        // Otherwise left() may have split the head's last cluster, so the result ends one boundary
        // earlier, at `previous`.
        if (next == -1)
            return head.size() == text.size() ? text : head.left(previous);
        previous = end;
        end = next;
    }
    return text.left(end);
}

// Counts by the same clusters as boundedText(), so the result can be compared with
// maximumLength(). An empty text gives 0.
int characterCount(const QString &text)
{
    int count = 0;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    while (graphemes.toNextBoundary() != -1)
        ++count;
    return count;
}

// defaults() and values() fill a kit by walking this list, so a setting missing here would not be
// filled. Too few entries still compile: the rest of the array becomes the enum's zero value.
const std::array<BrandSetting, brandSettingCount> &allBrandSettings()
{
    static const std::array<BrandSetting, brandSettingCount> all{
        BrandSetting::brandName,   BrandSetting::tagline,      BrandSetting::positioning,
        BrandSetting::audience,    BrandSetting::voice,        BrandSetting::visualStyle,
        BrandSetting::primaryHex,  BrandSetting::secondaryHex, BrandSetting::accentHex,
        BrandSetting::headingFont, BrandSetting::bodyFont,
    };
    return all;
}

// These keys are the stored format: after a change to one, value() no longer finds the saved text
// and answers with the default. They do not all follow the enum's names: primaryHex is stored as
// "brand.primary".
QString settingsKey(BrandSetting setting)
{
    switch (setting) {
    case BrandSetting::brandName:
        return QStringLiteral("brand.name");
    case BrandSetting::tagline:
        return QStringLiteral("brand.tagline");
    case BrandSetting::positioning:
        return QStringLiteral("brand.positioning");
    case BrandSetting::audience:
        return QStringLiteral("brand.audience");
    case BrandSetting::voice:
        return QStringLiteral("brand.voice");
    case BrandSetting::visualStyle:
        return QStringLiteral("brand.visualStyle");
    case BrandSetting::primaryHex:
        return QStringLiteral("brand.primary");
    case BrandSetting::secondaryHex:
        return QStringLiteral("brand.secondary");
    case BrandSetting::accentHex:
        return QStringLiteral("brand.accent");
    case BrandSetting::headingFont:
        return QStringLiteral("brand.headingFont");
    case BrandSetting::bodyFont:
        return QStringLiteral("brand.bodyFont");
    }
    return {};
}

// Used by value() while the key is absent, without being written to the settings. Each text is
// within its maximumLength(), so it comes back uncut.
QString defaultValue(BrandSetting setting)
{
    switch (setting) {
    case BrandSetting::brandName:
        return QStringLiteral("My Brand");
    case BrandSetting::tagline:
        return QStringLiteral("Make something worth remembering.");
    case BrandSetting::positioning:
        return QStringLiteral("A confident, modern brand that makes complex ideas feel simple.");
    case BrandSetting::audience:
        return QStringLiteral("Creative professionals and independent teams");
    case BrandSetting::voice:
        return QStringLiteral("Clear, optimistic, direct");
    case BrandSetting::visualStyle:
        return QStringLiteral("Editorial photography, generous negative space, soft directional light");
    case BrandSetting::primaryHex:
        return QStringLiteral("#7257F5");
    case BrandSetting::secondaryHex:
        return QStringLiteral("#EE58B4");
    case BrandSetting::accentHex:
        return QStringLiteral("#5FE0B7");
    // The design's own faces: on every install, so the pickers show them chosen.
    case BrandSetting::headingFont:
        return QStringLiteral("Inter Display");
    case BrandSetting::bodyFont:
        return QStringLiteral("Inter");
    }
    return {};
}

BrandKitValues BrandKitValues::defaults()
{
    BrandKitValues kit;
    for (BrandSetting setting : allBrandSettings())
        kit[setting] = defaultValue(setting);
    return kit;
}

const std::array<QString, 5> &brandFonts()
{
    // Faces the program's own dependencies install (fonts-inter, fonts-dejavu-core,
    // fonts-jetbrains-mono), so that every name offered draws in its own face here.
    static const std::array<QString, 5> fonts{QStringLiteral("Inter Display"), QStringLiteral("Inter"),
                                              QStringLiteral("DejaVu Sans"), QStringLiteral("DejaVu Serif"),
                                              QStringLiteral("JetBrains Mono")};
    return fonts;
}

QString directionText(const BrandKitValues &kit)
{
    using S = BrandSetting;
    // The positioning is followed by a space alone because its default already ends in a full
    // stop; the texts that get ". " added have defaults without one.
    return QStringLiteral("Brand: ") + kit[S::brandName] + QStringLiteral(". Positioning: ") +
           kit[S::positioning] + QStringLiteral(" Audience: ") + kit[S::audience] +
           QStringLiteral(". Voice: ") + kit[S::voice] + QStringLiteral(". Visual direction: ") +
           kit[S::visualStyle] + QStringLiteral(". Palette: primary ") + kit[S::primaryHex] +
           QStringLiteral(", secondary ") + kit[S::secondaryHex] + QStringLiteral(", accent ") +
           kit[S::accentHex] + QStringLiteral(".");
}

// brandKitJSON() writes this text into the export, so a change of wording here changes the
// exported document too.
QString generationPrompt(const BrandKitValues &kit)
{
    return directionText(kit) +
           QStringLiteral(
               " Avoid off-brand colors, clutter, generic stock imagery, and inconsistent typography.");
}

QString campaignPrompt(const BrandKitValues &kit)
{
    using S = BrandSetting;
    // As with the positioning in directionText(), the tagline gets no full stop of its own, since
    // its default ends in one.
    return QStringLiteral("Campaign image for ") + kit[S::brandName] + QStringLiteral(". ") +
           kit[S::tagline] + QStringLiteral(" ") + kit[S::visualStyle] + QStringLiteral(". Use ") +
           kit[S::primaryHex] + QStringLiteral(", ") + kit[S::secondaryHex] + QStringLiteral(", and ") +
           kit[S::accentHex] + QStringLiteral(".");
}

// "My Brand" gives "My-Brand-brand-kit.json". Replacing "/" keeps the name from being read as a
// path through folders; an empty name gives "-brand-kit.json".
QString proposedExportFileName(const QString &brandName)
{
    QString name = brandName;
    for (QChar &c : name)
        if (c == QLatin1Char(' ') || c == QLatin1Char('/') || c.category() == QChar::Other_Control)
            c = QLatin1Char('-');
    return name + QStringLiteral("-brand-kit.json");
}

QByteArray brandKitJSON(const BrandKitValues &kit)
{
    using S = BrandSetting;
    QJsonObject colors{
        {"accent", kit[S::accentHex]}, {"primary", kit[S::primaryHex]}, {"secondary", kit[S::secondaryHex]}};
    QJsonObject typography{{"body", kit[S::bodyFont]}, {"heading", kit[S::headingFont]}};
    // QJsonObject keeps its keys sorted, so every level is written in ascending key order.
    const QJsonObject document{{"audience", kit[S::audience]},
                               {"colors", colors},
                               {"generationPrompt", generationPrompt(kit)},
                               {"name", kit[S::brandName]},
                               {"positioning", kit[S::positioning]},
                               {"tagline", kit[S::tagline]},
                               {"typography", typography},
                               {"visualStyle", kit[S::visualStyle]},
                               {"voice", kit[S::voice]}};
    // The slashes are escaped in the finished bytes: a/b becomes a\/b, which JSON reads back as
    // a/b. Done on the values beforehand, toJson() would escape the added backslash as well. In
    // UTF-8 the byte of "/" is never part of a longer character, so replacing bytes is enough.
    QByteArray bytes = QJsonDocument(document).toJson(QJsonDocument::Indented);
    // No key holds a "/", so every one is inside a string value.
    bytes.replace("/", "\\/");
    return bytes;
}

// Answers with the error text, or none on success. QSaveFile writes to a temporary file and moves
// it into place in commit(), so a failed write leaves an existing file as it was.
std::optional<QString> writeBrandKit(const QString &path, const QByteArray &document)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(document) != document.size()) {
        // Copied before cancelWriting(), so that nothing this call does to the file's state can
        // change the message.
        const QString failure = file.errorString();
        file.cancelWriting();
        return failure;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

QColor brandGray()
{
    return QColor::fromRgbF(0.5f, 0.5f, 0.5f);
}

// "#7257F5" loses its "#" and gives red 0x72 = 114, green 0x57 = 87 and blue 0xF5 = 245. A text
// that does not have six characters after trimming gives the gray, so "#FFF" and an eight-digit
// form do too.
QColor colorFromHex(const QString &text)
{
    // Whole code points, so that a character outside the basic plane is judged once by its own
    // category and not as two surrogates.
    const QList<uint> codes = text.toUcs4();
    auto kept = [](uint code) {
        const auto category = QChar::category(char32_t(code));
        return QChar::isLetterOrNumber(char32_t(code)) || category == QChar::Mark_NonSpacing ||
               category == QChar::Mark_SpacingCombining || category == QChar::Mark_Enclosing;
    };
    // Only the two ends are trimmed; a sign between letters or digits stays and counts as a
    // character. When nothing is worth keeping, both indexes meet and the trimmed text is empty.
    qsizetype first = 0;
    qsizetype last = codes.size();
    while (first < last && !kept(codes[first]))
        ++first;
    while (last > first && !kept(codes[last - 1]))
        --last;
    const QList<uint> trimmedCodes = codes.mid(first, last - first);
    const QString trimmed =
        QString::fromUcs4(reinterpret_cast<const char32_t *>(trimmedCodes.constData()), trimmedCodes.size());

    int characters = 0;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    while (graphemes.toNextBoundary() != -1)
        ++characters;
    if (characters != 6)
        return brandGray();

    qsizetype at = 0;
    // The prefix is skipped only after the count, so it takes up two of the six characters:
    // "0x12AB" is read as 0x0012AB, which is (0, 18, 171).
    if (trimmed.size() >= 2 && trimmed[0] == QLatin1Char('0') &&
        (trimmed[1] == QLatin1Char('x') || trimmed[1] == QLatin1Char('X')))
        at = 2;
    std::uint64_t value = 0;
    for (; at < trimmed.size(); ++at) {
        const QChar c = trimmed[at];
        int digit = -1;
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digit = c.unicode() - '0';
        else if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            digit = c.unicode() - 'a' + 10;
        else if (c >= QLatin1Char('A') && c <= QLatin1Char('F'))
            digit = c.unicode() - 'A' + 10;
        // Reading ends at the first character that is not a hexadecimal digit, and the digits
        // before it stand: "12AZZZ" gives 0x12A, which is (0, 1, 42), and "ZZZZZZ" gives black.
        if (digit < 0)
            break;
        value = value * 16 + std::uint64_t(digit);
    }
    // At most six digits have been read, so the value fits in the 24 bits taken apart here.
    return QColor::fromRgb(int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF));
}

BrandKit::BrandKit(Settings &settings, QObject *parent) : QObject(parent), m_settings(settings)
{
    forwardPropertyNotifications(this);
}

QString BrandKit::value(BrandSetting setting) const
{
    const QString key = settingsKey(setting);
    // The key is looked for first, so a text the user has emptied stays empty instead of turning
    // back into the default.
    const QString stored =
        m_settings.contains(key) ? m_settings.value(key).toString() : defaultValue(setting);
    return boundedText(stored, maximumLength(setting));
}

void BrandKit::setValue(BrandSetting setting, const QString &typed)
{
    const QString text = boundedText(typed, maximumLength(setting));
    const QString key = settingsKey(setting);
    // Compares with the raw stored text, not with value(): a text equal to the default is still
    // stored when the key is absent, and an overlong stored text is replaced by its cut form.
    // Neither changes what value() answers, so neither emits the signal.
    if (m_settings.contains(key) && m_settings.value(key).toString() == text)
        return;
    // Has to be worked out before the write; afterwards value() would already answer with the new
    // text and no change would be seen.
    const bool differs = value(setting) != text;
    m_settings.setValue(key, text);
    // Emitted after the write, so a directly connected slot that calls values() reads the new
    // text.
    if (differs)
        emit valuesChanged();
}

BrandKitValues BrandKit::values() const
{
    BrandKitValues kit;
    for (BrandSetting setting : allBrandSettings())
        kit[setting] = value(setting);
    return kit;
}

} // namespace vm
