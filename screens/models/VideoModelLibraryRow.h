#pragma once

// One catalogue video model on the Models screen: what it is and how well it fits this
// computer, whether its weights are in the library, and the one action that moves it forward
// (install its engine, download or resume its weights, accept its terms, use it); an installed
// model can be deleted after a confirmation. The removal runs off the GUI thread, since model
// folders hold many gigabytes; the row then asks the library to rescan.

#include "core/VideoTypes.h"
#include "screens/models/ModelsLogic.h"
#include "screens/models/ModelsView.h"

#include <QPointer>
#include <QWidget>

#include <QMessageBox>

namespace vm {

class CardButton;
class InstrumentProgress;
class LinkLabel;
class Readout;
class SurfaceCard;
class CardLabel;
class TextView;
class VideoModelLibrary;

class VideoModelLibraryRow : public QWidget {
    Q_OBJECT
public:
    VideoModelLibraryRow(const ModelsScreenModels &models, const VideoModel &model,
                         QWidget *parent = nullptr);

    const VideoModel &videoModel() const { return m_model; }
    VideoRowInputs inputs() const;
    bool isDeleting() const { return m_deleting; }
    QMessageBox *deleteConfirmation() const { return m_confirmation; }
    void refresh();

private:
    void act();
    void askToDelete();
    void deleteWeights();

    SessionModel &m_session;
    VideoWorkspaceModel &m_video;
    VideoModelLibrary &m_library;
    VideoModel m_model;
    bool m_deleting = false;
    SurfaceCard *m_card;
    TextView *m_selected;
    CardLabel *m_spaceWarning;
    CardLabel *m_compatibility;
    CardLabel *m_availability;
    InstrumentProgress *m_download;
    CardLabel *m_verification;
    QWidget *m_installing;
    InstrumentProgress *m_installProgress;
    CardButton *m_action;
    CardButton *m_delete;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace vm
