#pragma once

// FastImageModelCard: installs and removes the weights of the two Fast DiT models. One row per
// model shows its size, its install state and the control that fits it (Download, Resume, the
// progress with Cancel, Retry, or Ready with Delete); the header tells when the worker engine
// is missing. Every state comes from the Fast DiT library and the Qwen library's engine status;
// every action is a call on the Fast DiT library. The card rescans the library when shown.
//
// Delete asks first. The confirmation checks again, when its Delete is pressed, that no
// download and no Fast DiT render runs, because either may have started while it was open:
// a render reads the weights it would remove.

#include "core/FastImageTypes.h"
#include "screens/studio/FastImageCardLogic.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <optional>

#include <QMessageBox>

namespace vm {

class CardButton;
class DownloadActions;
class FastImageStudioModel;
class InstrumentProgress;
class LinkLabel;
class Readout;
class SessionModel;
class CardLabel;
class TextView;

class FastImageModelCard : public QWidget {
    Q_OBJECT

public:
    FastImageModelCard(FastImageStudioModel &fast, SessionModel &session, QWidget *parent = nullptr);

    // The inputs of a model's row, read from the models now.
    FastCardInputs inputs(FastImageModel model) const;
    std::optional<FastImageModel> confirmingDelete() const { return m_confirmingDelete; }
    // The open delete confirmation, if any.
    QMessageBox *deleteConfirmation() const { return m_confirmation; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Row {
        TextView *name = nullptr;
        LinkLabel *link = nullptr;
        TextView *summary = nullptr;
        CardLabel *size = nullptr;
        CardLabel *warning = nullptr;
        DownloadActions *actions = nullptr;
    };

    QWidget *makeHeader();
    QWidget *makeRow(FastImageModel model);
    void refresh();
    void refreshRow(FastImageModel model);
    void askToDelete(FastImageModel model);
    void confirmDelete();

    SessionModel &m_session;
    FastImageStudioModel &m_fast;
    CardLabel *m_engineLine = nullptr;
    std::array<Row, 2> m_rows;
    std::optional<FastImageModel> m_confirmingDelete;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace vm
