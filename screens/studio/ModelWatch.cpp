/*
 * Connects one callback to the signals of a model by walking its meta-object. A connection made
 * from a QMetaMethod needs a real slot, which Relay supplies; as a child of context it is deleted
 * with context, and that ends the connections.
 */
#include "screens/studio/ModelWatch.h"

#include <QMetaMethod>

namespace vm {

namespace {

class Relay : public QObject {
    Q_OBJECT

public:
    Relay(std::function<void()> refresh, QObject *parent) : QObject(parent), m_refresh(std::move(refresh)) {}

public slots:
    void fire() { m_refresh(); }

private:
    std::function<void()> m_refresh;
};

} // namespace

void watchModel(QObject *model, QObject *context, std::function<void()> refresh)
{
    auto *relay = new Relay(std::move(refresh), context);
    const QMetaObject *meta = model->metaObject();
    const QMetaMethod slot = relay->metaObject()->method(relay->metaObject()->indexOfSlot("fire()"));
    // Starting past QObject's own methods leaves out destroyed and objectNameChanged.
    for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal)
            QObject::connect(model, method, relay, slot);
    }
}

} // namespace vm

#include "ModelWatch.moc"
