// The user defaults live in one file of the paths object, and keys an earlier version kept in
// the data folder move over once.

#include "platform/Settings.h"
#include "platform/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace vm;

TEST(UserDefaults, OneFileInTheConfigurationFolderTakesOverTheDataFoldersKeysOnce)
{
    QTemporaryDir root;
    const Paths paths = Paths::underRoot(root.path());
    EXPECT_EQ(paths.settingsFile(), root.filePath("config/Vellumark/Vellumark.ini"));

    const QString earlier = QDir(paths.applicationSupport).filePath("settings.ini");
    {
        QSettings old(earlier, QSettings::IniFormat);
        old.setValue("FastImage.SelectedModel", "flux2Klein4B");
        old.setValue("QwenImage21.FastDecode", false);
    }
    {
        Settings current(paths.settingsFile());
        current.setValue("QwenImage21.FastDecode", true); // already here: stays
    }
    const auto settings = Settings::open(paths);
    EXPECT_EQ(settings->string("FastImage.SelectedModel"), "flux2Klein4B");
    EXPECT_TRUE(settings->value("QwenImage21.FastDecode").toBool());
    EXPECT_FALSE(QFileInfo::exists(earlier));

    settings->setValue("VideoModelLibraryBookmark", "/library");
    settings->sync();
    EXPECT_EQ(Settings::open(paths)->string("VideoModelLibraryBookmark"), "/library");
}
