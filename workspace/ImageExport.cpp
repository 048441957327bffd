#include "workspace/ImageExport.h"

#include "platform/FileDialogs.h"
#include "platform/Json.h"

namespace vm {

std::optional<QString> exportImageFile(FileDialogs *dialogs, const QByteArray &image,
                                       const QString &proposedName)
{
    if (!dialogs)
        return std::nullopt;
    const std::optional<QString> destination = dialogs->saveFile({FileKind::png}, proposedName);
    if (!destination || destination->isEmpty())
        return std::nullopt;
    if (const auto written = writeFileAtomically(*destination, image); !written)
        return written.error();
    return std::nullopt;
}

} // namespace vm
