/*
 * Pins the design's colours: what each role resolves to in the light and in the dark scheme, and
 * which roles share one colour. A table drives the opaque roles, while the translucent image edge
 * has a test of its own because its alpha matters as much as its colour. The last test checks the
 * sharing twice, by the entry a role maps to and by the resulting values.
 */
#include "design/Palette.h"

#include <gtest/gtest.h>

#include <set>

using namespace vm;

namespace {

// Colours are written as lowercase #rrggbb, the form QColor::name() returns, because they are
// compared as text.
struct Expected {
    ColorRole role;
    const char *light;
    const char *dark;
};

// Eighteen roles, with imageEdge left out as the one that is not opaque. Border repeats the values
// of line, and accent those of ink.
const Expected opaqueRoles[] = {
    {ColorRole::paper, "#f4f5f7", "#0b0c0e"},        {ColorRole::well, "#ebedf0", "#08090b"},
    {ColorRole::panel, "#f7f8fa", "#0e1013"},        {ColorRole::chrome, "#eeeff2", "#111316"},
    {ColorRole::raised, "#e1e4e8", "#1d2126"},       {ColorRole::line, "#d0d4da", "#22262b"},
    {ColorRole::border, "#d0d4da", "#22262b"},       {ColorRole::rule, "#dcdee3", "#1a1e22"},
    {ColorRole::divider, "#e4e6ea", "#16191d"},      {ColorRole::grid, "#dde0e4", "#131619"},
    {ColorRole::ink, "#1c2024", "#dde1e6"},          {ColorRole::accent, "#1c2024", "#dde1e6"},
    {ColorRole::inkSecondary, "#5a6169", "#9aa2ab"}, {ColorRole::inkMuted, "#6e757d", "#5c646d"},
    {ColorRole::inkFaint, "#8b929a", "#454c54"},     {ColorRole::green, "#2f7a45", "#5e9c6e"},
    {ColorRole::amber, "#a06a1e", "#c79a4e"},        {ColorRole::red, "#b13b34", "#c4574e"},
};

} // namespace

TEST(Palette, EveryOpaqueRoleHasItsLightAndDarkValue)
{
    for (const Expected &e : opaqueRoles) {
        // Names the role in a failure message, as the loop runs the same checks for the whole
        // table.
        SCOPED_TRACE(Palette::name(e.role));
        const QColor light = Palette::value(e.role, ColorScheme::light);
        const QColor dark = Palette::value(e.role, ColorScheme::dark);
        EXPECT_EQ(light.name(), e.light);
        EXPECT_EQ(dark.name(), e.dark);
        // The #rrggbb text carries no alpha, so opacity needs its own check.
        EXPECT_EQ(light.alpha(), 255);
        EXPECT_EQ(dark.alpha(), 255);
    }
}

TEST(Palette, ImageEdgeIsTranslucentBlackOnLightAndTranslucentWhiteOnDark)
{
    const QColor light = Palette::value(ColorRole::imageEdge, ColorScheme::light);
    const QColor dark = Palette::value(ColorRole::imageEdge, ColorScheme::dark);
    // The mask drops the alpha byte and leaves red, green and blue.
    EXPECT_EQ(light.rgb() & 0xffffff, 0x000000u);
    // The tolerance allows for alpha kept in 8 bits: 0.08 becomes 20/255, about 0.0784.
    EXPECT_NEAR(light.alphaF(), 0.08, 0.003);
    EXPECT_EQ(dark.rgb() & 0xffffff, 0xffffffu);
    EXPECT_NEAR(dark.alphaF(), 0.16, 0.003);
}

TEST(Palette, BorderAndAccentAreTheEntriesOfLineAndInk)
{
    EXPECT_EQ(Palette::entry(ColorRole::border), ColorRole::line);
    EXPECT_EQ(Palette::entry(ColorRole::accent), ColorRole::ink);
    // Every other role is its own entry: seventeen distinct colours behind nineteen names.
    std::set<ColorRole> entries;
    // The set keeps one copy of each entry, so the two shared roles drop out: 19 - 2 = 17.
    for (ColorRole role : Palette::roles())
        entries.insert(Palette::entry(role));
    EXPECT_EQ(entries.size(), 17u);
    for (ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        EXPECT_EQ(Palette::value(ColorRole::border, scheme), Palette::value(ColorRole::line, scheme));
        EXPECT_EQ(Palette::value(ColorRole::accent, scheme), Palette::value(ColorRole::ink, scheme));
    }
}
