#pragma once

// The brand kit: one brand description kept as eleven text settings, the two prompts made
// from it, its JSON export and the colour parser its screen draws with. No widgets.

#include <QByteArray>
#include <QColor>
#include <QObject>
#include <QString>

#include <array>
#include <optional>

namespace vm {

class Settings;

enum class BrandSetting {
    brandName,
    tagline,
    positioning,
    audience,
    voice,
    visualStyle,
    primaryHex,
    secondaryHex,
    accentHex,
    headingFont,
    bodyFont,
};

inline constexpr std::size_t brandSettingCount = 11;
const std::array<BrandSetting, brandSettingCount> &allBrandSettings();
// The settings key ("brand.name") and the value a key without one reads as.
QString settingsKey(BrandSetting setting);
QString defaultValue(BrandSetting setting);

// The most characters (as the user sees them) a setting holds: a line for a name, a tagline, an
// audience or a voice, a few paragraphs for the two descriptions. Longer text is cut there when
// it is stored and when it is read, so that a pasted megabyte never reaches the screen.
int maximumLength(BrandSetting setting);
// The text cut after `limit` characters as the user sees them (grapheme clusters).
QString boundedText(const QString &text, int limit);
// The characters of the text as the user sees them.
int characterCount(const QString &text);

// The current values, in setting order.
struct BrandKitValues {
    std::array<QString, brandSettingCount> values;

    const QString &operator[](BrandSetting setting) const { return values[std::size_t(setting)]; }
    QString &operator[](BrandSetting setting) { return values[std::size_t(setting)]; }
    static BrandKitValues defaults();
    bool operator==(const BrandKitValues &) const = default;
};

// The font names the two font pickers offer, in order; both defaults are among them. A stored
// name outside the list (a kit from another computer) is kept as it is, never replaced.
const std::array<QString, 5> &brandFonts();

// The generation prompt (COPY and EXPORT), the campaign prompt (SEND TO STUDIO) and the
// direction the preview shows (the generation prompt without its closing sentence). Values
// are joined as stored, untrimmed.
QString generationPrompt(const BrandKitValues &kit);
QString campaignPrompt(const BrandKitValues &kit);
QString directionText(const BrandKitValues &kit);

// The export's proposed file name: the brand name with spaces as "-" and "-brand-kit.json"
// after it. A "/" or a control character would make the name a path, so they become "-" too.
QString proposedExportFileName(const QString &brandName);
// The export document: pretty-printed, keys sorted at every level, every value a string,
// "/" written "\/", no date.
QByteArray brandKitJSON(const BrandKitValues &kit);
// Writes the document atomically: an existing file is replaced only by a complete one and
// stays as it was on failure. The failure's description, or nothing.
std::optional<QString> writeBrandKit(const QString &path, const QByteArray &document);

// The colour of a typed hexadecimal value: non-alphanumerics cut from both ends, then six
// characters read as a hexadecimal number (an "0x" prefix allowed, reading up to the first
// character that is not a digit); gray for any other length.
QColor colorFromHex(const QString &text);
QColor brandGray();

// The settings as the screen edits them: every change is stored at once. The eleven settings are
// one property, the kit's values, as everything that reads them (the screen, the prompts, the
// export) takes the kit whole; valuesChanged() fires once per real change of any of them, and
// changed() follows it.
class BrandKit : public QObject {
    Q_OBJECT
    Q_PROPERTY(vm::BrandKitValues values READ values NOTIFY valuesChanged)

public:
    explicit BrandKit(Settings &settings, QObject *parent = nullptr);

    // The stored value, cut to its setting's maximum length.
    QString value(BrandSetting setting) const;
    // Stores the text as typed, cut to the setting's maximum length; announces it when it
    // differs from the stored value.
    void setValue(BrandSetting setting, const QString &text);
    BrandKitValues values() const;

signals:
    void valuesChanged();
    void changed();

private:
    Settings &m_settings;
};

} // namespace vm
