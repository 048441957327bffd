/*
 * Checks that forwardPropertyNotifications turns the notify signals of a model's properties into
 * its general changed signal, once per emission, using a small model and a signal spy.
 */
#include "platform/Observable.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// A model whose two facets of one position share a signal, beside a field of its own.
class Pin : public QObject {
    Q_OBJECT
    Q_PROPERTY(int x READ x NOTIFY positionChanged)
    Q_PROPERTY(int y READ y NOTIFY positionChanged)
    Q_PROPERTY(QString label READ label WRITE setLabel NOTIFY labelChanged)
public:
    // x and y name the same notify signal, so it has to be connected once; a connection per
    // property would make moveTo emit changed twice.
    Pin() { vm::forwardPropertyNotifications(this); }
    int x() const { return m_x; }
    int y() const { return m_y; }
    void moveTo(int x, int y)
    {
        m_x = x;
        m_y = y;
        emit positionChanged();
    }
    QString label() const { return m_label; }
    void setLabel(const QString &label)
    {
        // Setting an equal label emits nothing, which is why the count stays at 2 after the
        // repeated write.
        if (label == m_label)
            return;
        m_label = label;
        emit labelChanged();
    }

signals:
    void positionChanged();
    void labelChanged();
    void changed();

private:
    int m_x = 0;
    int m_y = 0;
    QString m_label;
};

TEST(Observable, EachNotificationIsFollowedByOneChangedEvenWhenPropertiesShareIt)
{
    Pin pin;
    QSignalSpy changed(&pin, &Pin::changed);
    pin.moveTo(3, 4);
    EXPECT_EQ(changed.count(), 1);
    // Goes through the property system by name and so reaches setLabel.
    pin.setProperty("label", QStringLiteral("harbour"));
    EXPECT_EQ(changed.count(), 2);
    pin.setProperty("label", QStringLiteral("harbour"));
    EXPECT_EQ(changed.count(), 2);
    // The object's name is no state of the model.
    pin.setObjectName(QStringLiteral("pin"));
    EXPECT_EQ(changed.count(), 2);
}

} // namespace

#include "ObservableTest.moc"
