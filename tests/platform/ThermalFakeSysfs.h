/*
 * Builds a throwaway sysfs tree for the thermal tests, which hand root() to the code under test
 * and then rewrite single files to change what it reads. The helpers for chips, zones and trip
 * points all go through writeFile, and temperatures are given in degrees and stored in
 * millidegrees.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace vm::test {

// A sysfs tree of our own with hwmon chips and thermal zones, written as the kernel lays
// them out (temperatures in millidegrees, one value per file, newline-terminated).
class FakeSysfs {
public:
    QString root() const { return m_dir.path(); }

    // Creates the missing parent folders and truncates, so writing the same path again replaces
    // the old value.
    void writeFile(const QString &relative, const QByteArray &content)
    {
        const QString path = m_dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
    }
    void removeFile(const QString &relative) { QFile::remove(m_dir.filePath(relative)); }

    // Rounds instead of truncating because the product can fall just below a whole number; 41.85
    // becomes "41850\n".
    static QByteArray milli(double celsius) { return QByteArray::number(qRound64(celsius * 1000)) + '\n'; }

    // hwmon<chip>/temp<index>_input and friends.
    void hwmon(int chip, const QString &name, int index, double celsius, const QString &label = {},
               std::optional<double> max = {}, std::optional<double> crit = {})
    {
        const QString dir = QStringLiteral("class/hwmon/hwmon%1/").arg(chip);
        // An empty name or label and an unset limit write no file at all, which is how a test
        // describes a chip that lacks the attribute.
        if (!name.isEmpty())
            writeFile(dir + "name", name.toUtf8() + '\n');
        const QString stem = dir + QStringLiteral("temp%1_").arg(index);
        writeFile(stem + "input", milli(celsius));
        if (!label.isEmpty())
            writeFile(stem + "label", label.toUtf8() + '\n');
        if (max)
            writeFile(stem + "max", milli(*max));
        if (crit)
            writeFile(stem + "crit", milli(*crit));
    }
    // Rewrites the temperature alone; the name, label and limits from hwmon() stay in force.
    void setHwmon(int chip, int index, double celsius)
    {
        writeFile(QStringLiteral("class/hwmon/hwmon%1/temp%2_input").arg(chip).arg(index), milli(celsius));
    }

    // thermal_zone<zone>/temp and type.
    void zone(int zone, const QString &type, double celsius)
    {
        const QString dir = QStringLiteral("class/thermal/thermal_zone%1/").arg(zone);
        writeFile(dir + "type", type.toUtf8() + '\n');
        writeFile(dir + "temp", milli(celsius));
    }
    void trip(int zone, int index, const QString &type, double celsius)
    {
        const QString dir = QStringLiteral("class/thermal/thermal_zone%1/").arg(zone);
        writeFile(dir + QStringLiteral("trip_point_%1_type").arg(index), type.toUtf8() + '\n');
        writeFile(dir + QStringLiteral("trip_point_%1_temp").arg(index), milli(celsius));
    }

private:
    // The folder is deleted with this object, so it must outlive whatever reads from root().
    QTemporaryDir m_dir;
};

} // namespace vm::test
