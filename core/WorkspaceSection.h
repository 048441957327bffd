#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

namespace vm {

// The workspaces of the module rail, in rail order. The raw value is the case name.
enum class WorkspaceSection { studio, qwen, fast, imageEdit, video, promptLab, brandKit, gallery, models };

// Every section, in rail order.
const std::array<WorkspaceSection, 9> &allWorkspaceSections();

QString rawValue(WorkspaceSection section);
// The section whose raw value is exactly `raw` (case-sensitive), or nothing.
std::optional<WorkspaceSection> workspaceSectionFromRawValue(QStringView raw);

// The title shown on the rail (localizable).
QString title(WorkspaceSection section);

} // namespace vm
