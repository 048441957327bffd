/*
 * Drives revealInFileManager against a fake file manager on a private bus, then against a
 * connection name that does not exist. When the service is there, the request arrives as a
 * ShowItems call; otherwise the folder goes to the opener passed in. Both outcomes are recorded in
 * plain lists that the tests read back.
 */
#include "platform/FileManagerReveal.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/Waiting.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QTest>
#include <gtest/gtest.h>

using namespace vm;
using vm::test::PrivateBus;

namespace {

// A file manager as the desktop runs one, answering ShowItems.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;
    QStringList startupIds;

public slots:
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        shown << uris;
        startupIds << startupId;
    }
};

struct Opened {
    QList<QUrl> folders;
    // The returned function captures this, so the Opened object must outlive any reply that may
    // still call it.
    FolderOpener opener()
    {
        return [this](const QUrl &folder) { folders << folder; };
    }
};

} // namespace

TEST(FileManagerReveal, AsksTheFileManagerToShowTheFileElseOpensItsFolder)
{
    PrivateBus bus;
    if (!bus.isRunning())
        GTEST_SKIP() << "dbus-daemon is not installed";
    QDBusConnection desktop(bus.connect());
    FakeFileManager manager;
    ASSERT_TRUE(
        desktop.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(desktop.registerService("org.freedesktop.FileManager1"));
    const QString application = bus.connect();
    ASSERT_TRUE(QDBusConnection(application).isConnected());

    Opened opened;
    revealInFileManager("/home/ada/Desktop/LTX 1 #2.mp4", application, opened.opener());
    // The fake lives on this thread, so its slot runs only while this wait spins the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.shown.isEmpty(); }, vm::test::kHangMilliseconds));
    // Spaces become %20 and the # becomes %23; left bare, the # would start a URL fragment and cut
    // the file name short.
    EXPECT_EQ(manager.shown.front(), QStringList{"file:///home/ada/Desktop/LTX%201%20%232.mp4"});
    EXPECT_EQ(manager.startupIds.front(), "");

    // Without a file manager on the bus, the folder opens. Replies arrive in order, so once this
    // one is handled the first one was too, and it opened nothing.
    ASSERT_TRUE(desktop.unregisterService("org.freedesktop.FileManager1"));
    revealInFileManager("/home/ada/Desktop/other.mp4", application, opened.opener());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened.folders.isEmpty(); }, vm::test::kHangMilliseconds));
    EXPECT_EQ(opened.folders, QList<QUrl>{QUrl::fromLocalFile("/home/ada/Desktop")});
    EXPECT_EQ(manager.shown.size(), 1);
}

TEST(FileManagerReveal, WithoutASessionBusTheFolderOpensAtOnce)
{
    Opened opened;
    revealInFileManager("/data/videos/a.mp4", QStringLiteral("no such connection"), opened.opener());
    // There is no wait here: the opener must have run before revealInFileManager returned.
    EXPECT_EQ(opened.folders, QList<QUrl>{QUrl::fromLocalFile("/data/videos")});
}

#include "FileManagerRevealTest.moc"
