/*
 * Stores keys and values in one INI file through QSettings. The two factories take the file's
 * place from Paths and bring over keys from an earlier file before handing the object out; the
 * plain constructor only opens the file it is given. The other methods pass straight through to
 * QSettings.
 */
#include "platform/Settings.h"

#include "platform/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace vm {

Settings::Settings(const QString &iniFile)
    : m_settings(std::make_unique<QSettings>(iniFile, QSettings::IniFormat))
{
}

Settings::~Settings() = default;

namespace {

void moveEarlierKeys(const Paths &paths, Settings &settings)
{
    const QString earlier = QDir(paths.applicationSupport).filePath(QStringLiteral("settings.ini"));
    if (!QFileInfo::exists(earlier))
        return;
    QSettings old(earlier, QSettings::IniFormat);
    for (const QString &key : old.allKeys()) {
        // A value the current file already holds wins over the earlier one.
        if (!settings.contains(key))
            settings.setValue(key, old.value(key));
    }
    // QSettings writes late by itself, so the copied keys are flushed before their source is
    // removed.
    settings.sync();
    QFile::remove(earlier);
}

} // namespace

std::shared_ptr<Settings> Settings::open(const Paths &paths)
{
    auto settings = std::make_shared<Settings>(paths.settingsFile());
    moveEarlierKeys(paths, *settings);
    return settings;
}

std::unique_ptr<Settings> Settings::standard()
{
    const Paths paths = Paths::fromEnvironment();
    auto settings = std::make_unique<Settings>(paths.settingsFile());
    moveEarlierKeys(paths, *settings);
    return settings;
}

QVariant Settings::value(const QString &key, const QVariant &fallback) const
{
    return m_settings->value(key, fallback);
}

// Empty for a missing key too; contains() tells the two apart.
QString Settings::string(const QString &key) const { return m_settings->value(key).toString(); }
bool Settings::contains(const QString &key) const { return m_settings->contains(key); }
void Settings::setValue(const QString &key, const QVariant &value) { m_settings->setValue(key, value); }
void Settings::remove(const QString &key) { m_settings->remove(key); }
QStringList Settings::keys() const { return m_settings->allKeys(); }
void Settings::sync() { m_settings->sync(); }

} // namespace vm
