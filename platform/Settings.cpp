#include "platform/Settings.h"

#include <QSettings>

namespace vm {

Settings::Settings(const QString &iniFile)
    : m_settings(std::make_unique<QSettings>(iniFile, QSettings::IniFormat))
{
}

Settings::~Settings() = default;

std::unique_ptr<Settings> Settings::standard()
{
    QSettings probe(QSettings::IniFormat, QSettings::UserScope, "Vellumark", "Vellumark");
    return std::make_unique<Settings>(probe.fileName());
}

QVariant Settings::value(const QString &key, const QVariant &fallback) const
{
    return m_settings->value(key, fallback);
}

QString Settings::string(const QString &key) const { return m_settings->value(key).toString(); }
bool Settings::contains(const QString &key) const { return m_settings->contains(key); }
void Settings::setValue(const QString &key, const QVariant &value) { m_settings->setValue(key, value); }
void Settings::remove(const QString &key) { m_settings->remove(key); }
QStringList Settings::keys() const { return m_settings->allKeys(); }
void Settings::sync() { m_settings->sync(); }

} // namespace vm
