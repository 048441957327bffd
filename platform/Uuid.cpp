/*
 * Creates UUID text and checks its form; Qt writes lower-case digits, so the upper-casing is what
 * lets new ones pass.
 */
#include "platform/Uuid.h"

#include <QRegularExpression>
#include <QUuid>

namespace vm {

QString newUuidString()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

bool isUuidString(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return form.match(text).hasMatch();
}

} // namespace vm
