#pragma once

#include <QString>
#include <QWidget>

class QAbstractButton;

namespace vm {

class CardButton;
class CardLabel;
class InstrumentProgress;
class Readout;

// The right-hand actions of a model card's download row: a Download (or Resume) button; the
// current file, a progress bar, optionally the bytes so far, and Cancel while downloading; the
// failure with Retry; or "Ready" with Delete. One block shows at a time. The card connects the
// buttons and decides, from its own pure row table, which block shows and what is enabled.
// Children are named <key>.download, .file, .progress, .bytes, .cancel, .failure, .retry,
// .ready and .delete.
class DownloadActions : public QWidget {
public:
    enum class Block { download, progress, failed, ready };

    // The block for a card row's control, an enum of download, resume, progress, retry and
    // ready (the row tables of both model cards).
    template <class Control> static Block blockFor(Control control)
    {
        switch (control) {
        case Control::download:
        case Control::resume:
            return Block::download;
        case Control::progress:
            return Block::progress;
        case Control::retry:
            return Block::failed;
        case Control::ready:
            break;
        }
        return Block::ready;
    }

    DownloadActions(const QString &key, bool showsBytes, QWidget *parent = nullptr);

    void showBlock(Block block);
    void setDownload(const QString &title, bool enabled);
    void setProgress(const QString &file, double fraction, const QString &bytes = {});
    void setFailure(const QString &message, bool retryEnabled);
    void setDeleteEnabled(bool enabled);

    QAbstractButton *downloadButton() const;
    QAbstractButton *cancelButton() const;
    QAbstractButton *retryButton() const;
    QAbstractButton *deleteButton() const;

private:
    CardButton *m_download = nullptr;
    QWidget *m_progressBlock = nullptr;
    Readout *m_file = nullptr;
    InstrumentProgress *m_progress = nullptr;
    Readout *m_bytes = nullptr;
    CardButton *m_cancel = nullptr;
    QWidget *m_failedBlock = nullptr;
    CardLabel *m_failure = nullptr;
    CardButton *m_retry = nullptr;
    QWidget *m_readyBlock = nullptr;
    CardButton *m_delete = nullptr;
};

} // namespace vm
