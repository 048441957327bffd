#pragma once

// The Qwen Image 2.1 card of the Models screen: the worker install (install, reinstall, update),
// the four weight variants with their fit to this computer (download, resume, cancel, retry,
// delete), the turbo adapter, the two extra files and the credits. Every state comes from the
// Qwen library; every action is a call on it. A delete that fails rescans, so the rows show
// what is left on disk, and its reason comes up in the session's alert.

#include "core/QwenModes.h"
#include "platform/Expected.h"
#include "screens/models/ModelsLogic.h"
#include "workers/qwen/QwenImageEngineError.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <optional>

#include <QMessageBox>

namespace vm {

class CardButton;
class DownloadActions;
class InstrumentProgress;
class QwenExtraRow;
class QwenImageLibrary;
class QwenStudioModel;
class QwenTurboAdapterRow;
class Readout;
class SessionModel;
class CardLabel;
class TextView;

class QwenImageModelCard : public QWidget {
    Q_OBJECT
public:
    QwenImageModelCard(QwenStudioModel &qwen, SessionModel &session, QWidget *parent = nullptr);

    QwenVariantInputs inputs(QwenImageVariant variant) const;
    bool isRendering() const;
    QMessageBox *deleteConfirmation() const { return m_confirmation; }

private:
    struct Row {
        TextView *recommended = nullptr;
        CardLabel *warning = nullptr;
        DownloadActions *actions = nullptr;
    };

    QWidget *makeHeader();
    QWidget *makeRow(QwenImageVariant variant);
    void refresh();
    void askToDelete(QwenImageVariant variant);
    void showDeleteFailure(const Status<QwenFailure> &result);

    SessionModel &m_session;
    QwenStudioModel &m_qwen;
    QwenImageLibrary &m_library;
    TextView *m_verified = nullptr;
    QWidget *m_installing = nullptr;
    InstrumentProgress *m_engineProgress = nullptr;
    CardLabel *m_engineReady = nullptr;
    CardButton *m_update = nullptr;
    CardLabel *m_engineFailure = nullptr;
    CardButton *m_reinstall = nullptr;
    CardButton *m_install = nullptr;
    std::array<Row, 4> m_rows;
    QwenTurboAdapterRow *m_turbo = nullptr;
    QwenExtraRow *m_qwenTurbo = nullptr;
    QwenExtraRow *m_tinyVAE = nullptr;
    std::optional<QwenImageVariant> m_confirmingDelete;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace vm
