#pragma once

#include <QString>
#include <QVariant>

#include <memory>

class QSettings;

namespace vm {

struct Paths;

// The user defaults: plain keys in one INI file, Paths::settingsFile() (organisation
// "Vellumark"). The root model opens it once and hands it to every model and screen; tests
// give it a file of their own.
class Settings {
public:
    explicit Settings(const QString &iniFile);
    ~Settings();
    Settings(const Settings &) = delete;
    Settings &operator=(const Settings &) = delete;

    // The file of `paths`. Keys an earlier version kept in the data folder's "settings.ini"
    // move over once, where the file does not hold them yet.
    static std::shared_ptr<Settings> open(const Paths &paths);
    // The same for this user's session folders.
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
