/*
 * Answers every question about the workspace sections from one compile-time table that holds each
 * section's raw name and its title. Going from section to text uses the enumeration value as row
 * index, and going from text to section scans the rows. Titles stay in their source language in
 * the table and are translated on each call, so they follow the translators installed at that
 * moment.
 */
#include "core/WorkspaceSection.h"

#include <QCoreApplication>

namespace vm {

namespace {

struct SectionInfo {
    WorkspaceSection section;
    const char *raw;
    const char *title;
};

// QT_TRANSLATE_NOOP only marks the text for extraction and leaves the literal as it is. Its
// context must equal the one title() passes to translate(), or the lookup finds no translation.
constexpr std::array<SectionInfo, 9> kSections{{
    {WorkspaceSection::studio, "studio", QT_TRANSLATE_NOOP("WorkspaceSection", "Studio")},
    {WorkspaceSection::qwen, "qwen", QT_TRANSLATE_NOOP("WorkspaceSection", "Qwen")},
    {WorkspaceSection::fast, "fast", QT_TRANSLATE_NOOP("WorkspaceSection", "Fast DiT")},
    {WorkspaceSection::imageEdit, "imageEdit", QT_TRANSLATE_NOOP("WorkspaceSection", "Image Edit")},
    {WorkspaceSection::video, "video", QT_TRANSLATE_NOOP("WorkspaceSection", "Video")},
    {WorkspaceSection::promptLab, "promptLab", QT_TRANSLATE_NOOP("WorkspaceSection", "Prompt Lab")},
    {WorkspaceSection::brandKit, "brandKit", QT_TRANSLATE_NOOP("WorkspaceSection", "Brand Kit")},
    {WorkspaceSection::gallery, "gallery", QT_TRANSLATE_NOOP("WorkspaceSection", "History")},
    {WorkspaceSection::models, "models", QT_TRANSLATE_NOOP("WorkspaceSection", "Models")},
}};

// The table is indexed by the enumeration, so its rows must follow the declaration order.
constexpr bool rowsFollowDeclarationOrder()
{
    for (std::size_t i = 0; i < kSections.size(); ++i) {
        if (static_cast<std::size_t>(kSections[i].section) != i)
            return false;
    }
    return true;
}
// Swapping two rows stops the build instead of giving sections each other's names.
static_assert(rowsFollowDeclarationOrder());

// There is no range check, so the argument must be a declared section.
const SectionInfo &info(WorkspaceSection section)
{
    return kSections[static_cast<std::size_t>(section)];
}

} // namespace

const std::array<WorkspaceSection, 9> &allWorkspaceSections()
{
    // Filled from the table at compile time, so the order is kept in one place.
    static constexpr std::array<WorkspaceSection, 9> sections = [] {
        std::array<WorkspaceSection, 9> list{};
        for (std::size_t i = 0; i < kSections.size(); ++i)
            list[i] = kSections[i].section;
        return list;
    }();
    return sections;
}

QString rawValue(WorkspaceSection section)
{
    return QString::fromLatin1(info(section).raw);
}

std::optional<WorkspaceSection> workspaceSectionFromRawValue(QStringView raw)
{
    for (const SectionInfo &entry : kSections) {
        if (raw == QLatin1String(entry.raw))
            return entry.section;
    }
    return std::nullopt;
}

QString title(WorkspaceSection section)
{
    return QCoreApplication::translate("WorkspaceSection", info(section).title);
}

} // namespace vm
