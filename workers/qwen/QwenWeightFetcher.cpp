/*
 * Adapts the hub file downloader to the fetcher interface, passing downloads and cancels straight
 * through to the one downloader it holds.
 */
#include "workers/qwen/QwenWeightFetcher.h"

#include "workers/qwen/QwenFileDownloader.h"

namespace vm {

namespace {

class HubWeightFetcher final : public QwenWeightFetcher {
public:
    explicit HubWeightFetcher(const QUrl &hubBase) : m_downloader(QwenFileDownloader::Options{hubBase, {}}) {}

    Expected<std::optional<QString>, QwenFailure>
    download(const QwenImageFile &file, const QString &destination, ProgressHandler onProgress) override
    {
        return m_downloader.download(file, destination, std::move(onProgress));
    }

    void cancel() override { m_downloader.cancel(); }

private:
    // One downloader for the object's whole life, so cancel() reaches the transfer that download()
    // is blocked in.
    QwenFileDownloader m_downloader;
};

} // namespace

std::shared_ptr<QwenWeightFetcher> makeHubWeightFetcher(const QUrl &hubBase)
{
    return std::make_shared<HubWeightFetcher>(hubBase);
}

} // namespace vm
