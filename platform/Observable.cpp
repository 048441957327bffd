#include "platform/Observable.h"

#include <QMetaMethod>
#include <QMetaProperty>

#include <set>

namespace vm {

void forwardPropertyNotifications(QObject *object)
{
    const QMetaObject *meta = object->metaObject();
    const int changed = meta->indexOfSignal("changed()");
    Q_ASSERT(changed >= 0);
    // Facets of one value (a source's location, bytes and picture) may share a signal: it is
    // forwarded once, so that one change still makes one changed(). QObject's own objectName
    // is no state of a model.
    std::set<int> forwarded{changed};
    for (int i = QObject::staticMetaObject.propertyCount(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        if (!property.hasNotifySignal() || !forwarded.insert(property.notifySignalIndex()).second)
            continue;
        QMetaObject::connect(object, property.notifySignalIndex(), object, changed, Qt::DirectConnection);
    }
}

} // namespace vm
