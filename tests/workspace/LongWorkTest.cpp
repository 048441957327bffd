// Long work holds threads of its own: five weight downloads that would last an hour and a
// Studio render under way leave the shared pool free for short work; an image edit and the
// deletes of model weights do not wait for it.

#include "platform/Async.h"
#include "platform/FreeSpace.h"
#include "tests/support/TestFiles.h"
#include "tests/workspace/FakeEditingEngine.h"
#include "tests/workspace/WorkspaceTestSupport.h"
#include "workers/fast/FastImageLibrary.h"
#include "workers/qwen/QwenImageLibrary.h"
#include "workspace/GenerativeImageEditor.h"

#include <QFileInfo>
#include <QImage>
#include <QSemaphore>
#include <QTemporaryDir>

using namespace vm;
using namespace vm::test;

namespace {

// A transfer that lasts until it is cancelled.
class EndlessFetcher final : public QwenWeightFetcher {
public:
    // All fetchers count into the same number, because each library makes a fetcher of its own. A
    // value of 5 therefore means that five downloads are blocked at the same moment.
    explicit EndlessFetcher(std::shared_ptr<std::atomic<int>> holding) : m_holding(std::move(holding)) {}

    // Blocks the calling thread itself, as a real transfer would, so whichever thread the library
    // downloads on stays taken. The count goes up before the wait and down after it, and the
    // outcome is a cancellation, not a file.
    Expected<std::optional<QString>, QwenFailure> download(const QwenImageFile &, const QString &,
                                                           ProgressHandler) override
    {
        ++*m_holding;
        std::unique_lock lock(m_mutex);
        // The condition is tested before sleeping, so a cancel that came first ends the wait at
        // once, and a spurious wake-up does not end it.
        m_cancelled.wait(lock, [&] { return m_cancel; });
        --*m_holding;
        return unexpected(QwenFailure{QwenTaskCancelled{}});
    }
    void cancel() override
    {
        // The flag changes under the mutex. Otherwise the notice could fall between the waiter's
        // test and its sleep, and the download would never end.
        std::lock_guard lock(m_mutex);
        m_cancel = true;
        m_cancelled.notify_all();
    }

private:
    std::shared_ptr<std::atomic<int>> m_holding;
    std::mutex m_mutex;
    std::condition_variable m_cancelled;
    bool m_cancel = false;
};

class AmpleSpace final : public FreeSpaceProvider {
public:
    Expected<std::optional<std::int64_t>, FreeSpaceError> availableBytes(const QString &) const override
    {
        // The cast comes before the shift: 1 << 50 does not fit in an int. The result is 1 PiB,
        // more than the weights need, so a download is not refused for lack of space.
        return std::optional<std::int64_t>(std::int64_t(1) << 50);
    }
};

TEST(LongWork, FiveDownloadsAndARenderLeaveTheSharedPoolToShortWork)
{
    ModelRig rig;
    auto holding = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<FastImageLibrary>> libraries;
    for (int i = 0; i < 5; ++i) {
        FastImageLibrary::Options options;
        // A folder per library keeps the five downloads from meeting in the same files.
        options.applicationSupport = rig.root.filePath(QStringLiteral("support-%1").arg(i));
        options.makeFetcher = [holding] { return std::make_shared<EndlessFetcher>(holding); };
        options.freeSpace = std::make_shared<AmpleSpace>();
        libraries.push_back(std::make_unique<FastImageLibrary>(options));
        libraries.back()->download(FastImageModel::zImageTurbo);
        ASSERT_TRUE(libraries.back()->isDownloading());
    }
    rig.engine->holdBeforeStep(2);
    rig.model->studio().setPrompt(QStringLiteral("a lighthouse"));
    rig.model->studio().generate();
    // The count of pool threads means something only while all six pieces of long work are held at
    // once, so the test waits for the five downloads and the render together.
    ASSERT_TRUE(waitUntil([&] { return *holding == 5 && rig.engine->waiting; }));
    const int poolThreadsHeld = backgroundPool()->activeThreadCount();

    std::vector<QFuture<int>> shortJobs;
    // Two jobs more than the pool has threads: with 4 threads there are 6 jobs, so some must queue
    // and take over a thread that another job gave back.
    for (int job = 0; job < backgroundPool()->maxThreadCount() + 2; ++job)
        shortJobs.push_back(runInBackground([job] { return job; }));
    // The answer is kept and judged at the end. An ASSERT here would leave the test with the
    // downloads and the render still held.
    const bool finished = waitUntil([&] {
        return std::ranges::all_of(shortJobs, [](const QFuture<int> &job) { return job.isFinished(); });
    });

    for (auto &library : libraries)
        library->cancelDownload();
    // Cancelled before it is released, so the render wakes up to a cancel that is already there.
    rig.model->studio().cancel();
    rig.engine->release();
    ASSERT_TRUE(waitUntil([&] { return *holding == 0 && !rig.model->studio().isStudioBusy(); }));
    for (auto &library : libraries)
        ASSERT_TRUE(waitUntil([&] { return !library->isDownloading(); }));
    EXPECT_EQ(poolThreadsHeld, 0) << "long work on the shared pool";
    EXPECT_TRUE(finished) << "short work waited for long work";
}

TEST(LongWork, AnImageEditHoldsAThreadOfItsOwn)
{
    // Preparing an edit may download a model and editing takes long: neither on the shared pool.
    QTemporaryDir dir;
    QImage picture(60, 40, QImage::Format_RGB32);
    picture.fill(Qt::darkBlue);
    const QString path = dir.filePath("harbour.png");
    ASSERT_TRUE(picture.save(path));
    auto engine = std::make_shared<FakeEditingEngine>();
    engine->holdBefore(1);
    GenerativeImageEditor editor(engine, nullptr);
    ASSERT_TRUE(editor.loadImage(QUrl::fromLocalFile(path)));
    ASSERT_TRUE(waitUntil([&] { return editor.sourceURL().has_value(); }));
    // The pool must be empty before the edit starts; a thread still busy from earlier work would
    // be counted against the edit below.
    ASSERT_TRUE(waitUntil([&] { return backgroundPool()->activeThreadCount() == 0; }));
    editor.setPrompt(QStringLiteral("make it snow"));
    editor.generate();
    ASSERT_TRUE(waitUntil([&] { return engine->isHolding(); }));
    // Read while the engine holds the edit; after the release the thread would be gone and the
    // count would prove nothing.
    const int poolThreadsHeld = backgroundPool()->activeThreadCount();
    editor.cancel();
    engine->release();
    ASSERT_TRUE(waitUntil([&] { return engine->isHolding() == false && !editor.isBusy(); }));
    EXPECT_EQ(poolThreadsHeld, 0) << "the edit runs on the shared pool";
}

TEST(LongWork, DeletesOfModelWeightsFinishWhileTheSharedPoolIsFull)
{
    // Removing tens of gigabytes takes a while: a delete holds a thread of its own.
    QTemporaryDir dir;
    QwenImageLibrary::Options qwenOptions;
    qwenOptions.applicationSupport = dir.filePath("support");
    qwenOptions.settings = std::make_shared<Settings>(dir.filePath("settings.ini"));
    qwenOptions.temporaryFolder = dir.filePath("tmp");
    qwenOptions.freeSpace = std::make_shared<AmpleSpace>();
    // An empty probe result stands for the engine, so the library starts no worker to ask about
    // it.
    qwenOptions.probe = [](const QString &) { return EngineProbe{}; };
    QwenImageLibrary qwen(qwenOptions);
    FastImageLibrary::Options fastOptions;
    fastOptions.applicationSupport = qwenOptions.applicationSupport;
    fastOptions.freeSpace = std::make_shared<AmpleSpace>();
    FastImageLibrary fast(fastOptions);
    const QwenImageFile extra = qwen.extraFiles().back();
    // One file for each way to delete: a variant, an extra file and a fast model. Both libraries
    // work in the same support folder.
    const std::vector<QString> weights{
        qwen.localPath(qwen.catalogue().files(QwenImageVariant::q4K).front()), qwen.localPath(extra),
        fast.localPath(fast.catalogue().files(FastImageModel::zImageTurbo).front())};
    for (const QString &path : weights)
        writeFile(path, "weights");

    QSemaphore endShortWork;
    std::vector<QFuture<void>> shortWork;
    // The semaphore starts at zero, so each job sleeps in acquire() and exactly as many jobs as
    // the pool has threads fill it.
    for (int job = 0; job < backgroundPool()->maxThreadCount(); ++job)
        shortWork.push_back(runInBackground([&endShortWork] { endShortWork.acquire(); }));
    // Without this wait a delete could still find a free pool thread and finish there, and the
    // test would pass for the wrong reason.
    ASSERT_TRUE(waitUntil(
        [&] { return backgroundPool()->activeThreadCount() == backgroundPool()->maxThreadCount(); }));

    std::vector<QFuture<Status<QwenFailure>>> deletes{qwen.deleteVariant(QwenImageVariant::q4K),
                                                      qwen.deleteExtra(extra),
                                                      fast.deleteModel(FastImageModel::zImageTurbo)};
    const bool finishedFirst = waitUntil([&] {
        return std::ranges::all_of(deletes, [](const auto &removal) { return removal.isFinished(); });
    });
    // Released and joined before the assertion below: the jobs hold a reference to the local
    // semaphore, which must outlive them if the test returns early.
    endShortWork.release(int(shortWork.size()));
    for (QFuture<void> &job : shortWork)
        job.waitForFinished();
    ASSERT_TRUE(finishedFirst) << "a delete waited for the shared pool";
    // result() would block on an unfinished delete; the assertion above has already ruled that
    // out.
    for (const auto &removal : deletes)
        EXPECT_TRUE(removal.result().hasValue());
    for (const QString &path : weights)
        EXPECT_FALSE(QFileInfo::exists(path)) << path.toStdString();
}

} // namespace
