#pragma once

#include "shell/TokenRow.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace vm {

class AppearancePreference;
class FileDialogs;
class Session;
class VideoModelLibrary;

// The Settings window, fixed at 520 × 420: About, Appearance (the light, dark or system
// appearance) and Video Models (the hub token in the keyring and the video model library
// folder). Drawn with the toolkit's standard controls rather than the instrument views.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    enum class Tab { about, appearance, videoModels };

    SettingsWindow(Session &model, AppearancePreference &appearance, std::shared_ptr<FileDialogs> dialogs,
                   QWidget *parent = nullptr);

    void showTab(Tab tab);
    QTabWidget *tabs() const { return m_tabs; }
    const std::optional<TokenSaveStatus> &tokenStatus() const { return m_tokenStatus; }

    // The licences shown in the About tab, from the installed share folder or the source tree.
    static QString licenceText();

protected:
    bool event(QEvent *event) override;

private:
    QWidget *makeAbout();
    QWidget *makeAppearance();
    QWidget *makeVideoModels();
    void saveToken();
    void removeToken();
    void savingEnded();
    void chooseLibraryFolder();
    void refresh();
    void refreshIcons();

    Session &m_model;
    AppearancePreference &m_appearance;
    std::shared_ptr<FileDialogs> m_dialogs;
    VideoModelLibrary *m_library = nullptr;
    QTabWidget *m_tabs = nullptr;
    QLabel *m_aboutIcon = nullptr;
    QComboBox *m_appearancePicker = nullptr;
    QLineEdit *m_token = nullptr;
    QPushButton *m_save = nullptr;
    QLabel *m_statusIcon = nullptr;
    QLabel *m_status = nullptr;
    QPushButton *m_remove = nullptr;
    QWidget *m_failureRow = nullptr;
    QLabel *m_failureIcon = nullptr;
    QLabel *m_failure = nullptr;
    QLabel *m_path = nullptr;
    std::optional<TokenSaveStatus> m_tokenStatus;
    bool m_saving = false;
};

} // namespace vm
