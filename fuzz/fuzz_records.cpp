// The history record decoders on arbitrary bytes: every input either decodes or is refused, and
// whatever decodes is written back to text that decodes to the same record.

#include "core/GenerationRecord.h"
#include "core/VideoTypes.h"
#include "platform/Json.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    if (const auto record = vm::decodeGenerationRecord(bytes)) {
        const auto again = vm::decodeGenerationRecord(vm::encodeGenerationRecord(*record));
        if (!again || !(*again == *record))
            std::abort();
    }

    if (const auto json = vm::parseJson(bytes)) {
        if (const auto video = vm::videoGenerationRecordFromJson(*json)) {
            const auto text = vm::parseJson(QByteArray::fromStdString(vm::prettyJson(vm::toJson(*video))));
            const auto again = text ? vm::videoGenerationRecordFromJson(*text) : std::nullopt;
            if (!again || !(*again == *video))
                std::abort();
        }
    }
    return 0;
}
