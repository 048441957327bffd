#include "core/SeedText.h"

#include <QRandomGenerator>

#include <limits>

namespace vm {

QString trimmedText(QStringView text)
{
    // QChar::isSpace covers the separators (Zs, Zl, Zp), tab to carriage return and NEL:
    // exactly the whitespace and newline characters.
    return text.trimmed().toString();
}

std::optional<std::uint64_t> parseDecimalSeed(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    if (text.isEmpty())
        return std::nullopt;

    constexpr std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const QChar character : text) {
        const char16_t unit = character.unicode();
        if (unit < u'0' || unit > u'9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(unit - u'0');
        if (value > (maximum - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    // Only minus zero is a non-negative value.
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

std::uint64_t secureRandomSeed()
{
    return QRandomGenerator::system()->generate64();
}

std::uint64_t randomSeedBelow2To63()
{
    // Dropping the top bit of a uniform 64-bit value leaves a uniform 63-bit one.
    return secureRandomSeed() >> 1;
}

} // namespace vm
