/*
 * Picks a fixed list of sizes from the model family and memory tier; within a family, each longer
 * list begins with the shorter one.
 */
#include "core/GenerationCanvas.h"

namespace vm {

QString GenerationCanvas::id() const
{
    return QStringLiteral("%1x%2").arg(width).arg(height);
}

std::vector<GenerationCanvas> GenerationCanvas::options(bool isSDXLClass, const MacHardwareProfile &profile)
{
    const int tier = profile.memoryTier();
    if (!isSDXLClass) {
        if (tier == 0)
            return {{512, 512}};
        return {{512, 512}, {768, 768}, {768, 512}, {512, 768}};
    }
    if (tier == 0)
        return {{512, 512}, {768, 768}};
    if (tier == 1)
        return {{512, 512}, {768, 768}, {1024, 1024}, {1024, 768}, {768, 1024}};
    // Tiers 2 to 4 share this list.
    return {{512, 512}, {768, 768}, {1024, 1024}, {1024, 768}, {768, 1024}, {1024, 640}, {640, 1024}};
}

} // namespace vm
