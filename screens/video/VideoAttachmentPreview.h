#pragma once

#include <QImage>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>

class QPushButton;

namespace vm {

class ActivitySpinner;
class TextView;

// The row of an attached starting image or source video: a thumbnail tile, the file's name,
// a summary (pixel size, duration, file size) and "Replace" and "Remove". Thumbnail and
// summary load off the GUI thread each time the file changes; until the new ones arrive the
// previous ones stay, and a result for a file that is no longer attached is dropped. A
// starting image is decoded whole: one that does not decode (a damaged file, a text file named
// like a picture, one too large) is refused with its reason. The tile's spinner turns only
// while loading; a thumbnail that cannot be made reads "No preview".
class VideoAttachmentPreview : public QWidget {
    Q_OBJECT

public:
    VideoAttachmentPreview(std::function<void()> onReplace, std::function<void()> onRemove,
                           QWidget *parent = nullptr);

    void setFile(const QUrl &url, bool isVideo);
    const QUrl &url() const { return m_url; }
    bool isVideo() const { return m_isVideo; }

    const QImage &thumbnail() const { return m_thumbnail; }
    // Whether the current file's thumbnail is still on its way (the spinner turns).
    bool isLoading() const { return m_loading; }
    QString details() const;
    TextView *nameView() const { return m_name; }
    TextView *detailsView() const { return m_details; }
    QPushButton *replaceButton() const { return m_replace; }
    QPushButton *removeButton() const { return m_remove; }

    // The largest starting image read.
    static constexpr std::int64_t maximumPictureBytes = std::int64_t(256) << 20;
    static constexpr int tileWidth = 76;
    static constexpr int tileHeight = 64;

signals:
    // After the thumbnail and after the summary of the current file arrived.
    void loaded();
    // The starting image at `url` does not decode; `reason` says why.
    void refused(const QUrl &url, const QString &reason);

private:
    class Tile;
    void load();
    void showThumbnail(const QImage &image);

    std::function<void()> m_onReplace;
    std::function<void()> m_onRemove;
    QUrl m_url;
    bool m_isVideo = false;
    QImage m_thumbnail;
    std::uint64_t m_loadGeneration = 0;
    bool m_loading = false;

    Tile *m_tile;
    ActivitySpinner *m_spinner;
    TextView *m_name;
    TextView *m_details;
    QPushButton *m_replace;
    QPushButton *m_remove;
};

} // namespace vm
