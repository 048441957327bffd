#pragma once

// The optional downloads under the Qwen card's variants: the turbo adapter, and the extra files
// (the Qwen Turbo weights of the selected variant, the fast-decode autoencoder) with the
// companion files they need. Both only show the Qwen library's states and call it; the extra
// row also measures which of its files are still missing on disk.

#include "core/QwenImageFile.h"
#include "platform/Expected.h"
#include "workers/qwen/QwenImageEngineError.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <vector>

#include <QMessageBox>

class QLabel;

namespace vm {

class CardButton;
class InstrumentProgress;
class LinkLabel;
class QwenImageLibrary;
class CardLabel;
class TextView;

// Bytes of `file` and then `companions` that are not on disk with exactly their expected size.
std::int64_t missingBytes(const QwenImageLibrary &library, const QwenImageFile &file,
                          const std::vector<QwenImageFile> &companions);

class QwenExtraRow : public QWidget {
    Q_OBJECT
public:
    QwenExtraRow(QwenImageLibrary &library, const QString &objectKey, const QString &detail, const QUrl &link,
                 QWidget *parent = nullptr);
    // The title, file and companions follow the selected variant, so the card sets them.
    void setItem(const QString &title, const QwenImageFile &file,
                 const std::vector<QwenImageFile> &companions);
    void refresh(bool isRendering);

signals:
    // After a confirmed delete, with its outcome: the card says why one failed.
    void deleted(const vm::Status<vm::QwenFailure> &result);

private:
    void askToDelete();

    QwenImageLibrary &m_library;
    QString m_title;
    QwenImageFile m_file;
    std::vector<QwenImageFile> m_companions;
    bool m_rendering = false;
    TextView *m_titleView;
    QWidget *m_progressBlock;
    InstrumentProgress *m_progress;
    QWidget *m_installedBlock;
    CardButton *m_delete;
    CardButton *m_download;
    TextView *m_failure;
    QPointer<QMessageBox> m_confirmation;
};

class QwenTurboAdapterRow : public QWidget {
    Q_OBJECT
public:
    explicit QwenTurboAdapterRow(QwenImageLibrary &library, QWidget *parent = nullptr);
    void refresh(bool isRendering);

private:
    QwenImageLibrary &m_library;
    CardLabel *m_installed;
    QWidget *m_progressBlock;
    InstrumentProgress *m_progress;
    CardButton *m_download;
    TextView *m_failure;
    QLabel *m_engineNote;
};

} // namespace vm
