#pragma once

#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

namespace vm {

// The user defaults: plain keys in an INI file (organisation "Vellumark"). Tests give
// it a file of their own.
class Settings {
public:
    explicit Settings(const QString &iniFile);
    ~Settings();
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    // The standard location for this user.
    static std::unique_ptr<Settings> standard();

    QVariant value(const QString &key, const QVariant &fallback = {}) const;
    QString string(const QString &key) const;
    bool contains(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    QStringList keys() const;
    void sync();

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace vm
