/*
 * Resolves a colour role to a concrete colour for the light or the dark scheme. color() takes the
 * current scheme from the shared appearance controller and hands over to value(), which folds
 * alias roles through entry() and then reads the table, except for the translucent image edge,
 * which it builds itself. The table, roles() and name() all follow the declaration order of
 * ColorRole, so a new role needs the same position in each of them and a higher roleCount.
 */
#include "design/Palette.h"

#include "design/Appearance.h"

namespace vm::Palette {

namespace {

struct Entry {
    QRgb light;
    QRgb dark;
};

// Fills the alpha byte, so 0xF4F5F7 becomes 0xFFF4F5F7. value() keeps the alpha it reads, so a
// bare hex value would come out fully transparent.
constexpr QRgb opaque(unsigned hex)
{
    return 0xff000000u | hex;
}

// Indexed by ColorRole; `border` and `accent` are never read here (see entry()).
constexpr std::array<Entry, roleCount> table{{
    {opaque(0xF4F5F7), opaque(0x0B0C0E)}, // paper
    {opaque(0xEBEDF0), opaque(0x08090B)}, // well
    {opaque(0xF7F8FA), opaque(0x0E1013)}, // panel
    {opaque(0xEEEFF2), opaque(0x111316)}, // chrome
    {opaque(0xE1E4E8), opaque(0x1D2126)}, // raised
    {opaque(0xD0D4DA), opaque(0x22262B)}, // line
    {0, 0},                               // border: line
    {opaque(0xDCDEE3), opaque(0x1A1E22)}, // rule
    {opaque(0xE4E6EA), opaque(0x16191D)}, // divider
    {opaque(0xDDE0E4), opaque(0x131619)}, // grid
    {opaque(0x1C2024), opaque(0xDDE1E6)}, // ink
    {0, 0},                               // accent: ink
    {opaque(0x5A6169), opaque(0x9AA2AB)}, // inkSecondary
    {opaque(0x6E757D), opaque(0x5C646D)}, // inkMuted
    {opaque(0x8B929A), opaque(0x454C54)}, // inkFaint
    {opaque(0x2F7A45), opaque(0x5E9C6E)}, // green
    {opaque(0xA06A1E), opaque(0xC79A4E)}, // amber
    {opaque(0xB13B34), opaque(0xC4574E)}, // red
    {0, 0},                               // imageEdge: alpha values below
}};

} // namespace

const std::array<ColorRole, roleCount> &roles()
{
    static constexpr std::array<ColorRole, roleCount> all{
        ColorRole::paper,        ColorRole::well,     ColorRole::panel,    ColorRole::chrome,
        ColorRole::raised,       ColorRole::line,     ColorRole::border,   ColorRole::rule,
        ColorRole::divider,      ColorRole::grid,     ColorRole::ink,      ColorRole::accent,
        ColorRole::inkSecondary, ColorRole::inkMuted, ColorRole::inkFaint, ColorRole::green,
        ColorRole::amber,        ColorRole::red,      ColorRole::imageEdge};
    return all;
}

const char *name(ColorRole role)
{
    static constexpr std::array<const char *, roleCount> names{
        "paper",    "well",    "panel", "chrome", "raised",   "line",         "border",
        "rule",     "divider", "grid",  "ink",    "accent",   "inkSecondary", "inkMuted",
        "inkFaint", "green",   "amber", "red",    "imageEdge"};
    return names[std::size_t(role)];
}

// One step is enough, since neither `line` nor `ink` is an alias itself.
ColorRole entry(ColorRole role)
{
    switch (role) {
    case ColorRole::border:
        return ColorRole::line;
    case ColorRole::accent:
        return ColorRole::ink;
    default:
        return role;
    }
}

QColor value(ColorRole role, ColorScheme scheme)
{
    role = entry(role);
    // Has to return before the lookup: the table's row for this role holds zeros, which would give
    // transparent black in both schemes.
    if (role == ColorRole::imageEdge)
        return scheme == ColorScheme::dark ? QColor::fromRgbF(1, 1, 1, 0.16f)
                                           : QColor::fromRgbF(0, 0, 0, 0.08f);
    const Entry &e = table[std::size_t(role)];
    return QColor::fromRgba(scheme == ColorScheme::dark ? e.dark : e.light);
}

QColor color(ColorRole role)
{
    return value(role, AppearanceController::shared().scheme());
}

} // namespace vm::Palette
