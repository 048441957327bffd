#include "platform/Observable.h"

#include <QMetaMethod>
#include <QMetaProperty>

namespace vm {

void forwardPropertyNotifications(QObject *object)
{
    const QMetaObject *meta = object->metaObject();
    const int changed = meta->indexOfSignal("changed()");
    Q_ASSERT(changed >= 0);
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.hasNotifySignal() || property.notifySignalIndex() == changed)
            continue;
        QMetaObject::connect(object, property.notifySignalIndex(), object, changed, Qt::DirectConnection);
    }
}

} // namespace vm
