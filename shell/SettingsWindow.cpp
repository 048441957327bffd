/*
 * Shows a fixed-size settings window with three tabs: program information, the appearance choice,
 * and the download token with the model folder. The pages are built once, and two methods then
 * keep them current: refresh copies the state of the appearance preference and the video library
 * into the widgets, and refreshIcons redraws everything that depends on colour. User actions
 * change the preference or the library, whose signals lead back to refresh. Saving and removing
 * the token are asynchronous and share one flag, m_saving, so only one of them is pending at a
 * time. Without a video library the third page is disabled.
 */
#include "shell/SettingsWindow.h"

#include "design/Appearance.h"
#include "design/Icons.h"
#include "design/SystemColors.h"
#include "design/Typography.h"
#include "platform/Async.h"
#include "platform/FileDialogs.h"
#include "shell/Session.h"
#include "video/VideoModelLibrary.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace vm {

namespace {

// Plain text format shows any markup in the string literally, which matters for messages and paths
// that come from elsewhere. The object name is also functional: refreshIcons picks the labels to
// colour by it.
QLabel *plainLabel(const QString &text, const QString &name, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Widgets draw their text with different palette roles: a label uses WindowText, a push button
// ButtonText. Setting all three lets one helper serve both kinds.
void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QPixmap symbolPixmap(const QString &symbol, int px, const QColor &color)
{
    return Icons::icon(symbol, px, color).pixmap(px, px);
}

// A caption in the secondary colour, wrapping within the form.
QLabel *caption(const QString &text, const QString &name, QWidget *parent)
{
    // The colour is not applied here. refreshIcons gives it to labels whose name ends in ".note"
    // and to two About labels listed there, so a caption with any other name keeps the default
    // text colour.
    QLabel *label = plainLabel(text, name, parent);
    label->setFont(Typography::caption());
    label->setWordWrap(true);
    return label;
}

// The width that shows the notice's longest line whole beside the vertical scroll bar.
int noticeWidth(const QPlainTextEdit &text)
{
    int widest = 0;
    for (const QString &line : text.toPlainText().split(u'\n'))
        widest = std::max(widest, text.fontMetrics().horizontalAdvance(line));
    // Adds what surrounds the text: the frame and document margin on both sides, the scroll bar
    // and 4 spare pixels. With a frame of 1, a margin of 4 and a scroll bar of 16 this is 2 + 8 +
    // 16 + 4 = 30, so a longest line of 600 pixels asks for 630. Empty text asks for these extras
    // alone.
    const int chrome = 2 * text.frameWidth() + 2 * int(text.document()->documentMargin()) +
                       text.style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
    return widest + chrome;
}

QLabel *sectionHeader(const QString &text, const QString &name, QWidget *parent)
{
    QLabel *label = plainLabel(text, name, parent);
    label->setFont(Typography::system(Typography::bodySize, QFont::DemiBold));
    return label;
}

} // namespace

// Qt::Window keeps this a separate top-level window even when it has a parent. The session and the
// appearance preference are held by reference and must outlive it; m_library is a plain pointer,
// null when the session has no video model library.
SettingsWindow::SettingsWindow(Session &model, AppearancePreference &appearance,
                               std::shared_ptr<FileDialogs> dialogs, QWidget *parent)
    : QWidget(parent, Qt::Window), m_model(model), m_appearance(appearance), m_dialogs(std::move(dialogs)),
      m_library(model.videoModelLibrary())
{
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(tr("Settings"));
    setFixedSize(520, 420);
    setFont(Typography::body());

    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName(QStringLiteral("settings.tabs"));
    m_tabs->setDocumentMode(true);
    // The order of the tabs is relied on elsewhere: showTab uses a Tab value as the index, and
    // refreshIcons finds each tab's symbol by position. A tab that is moved or added has to be
    // matched in both places.
    m_tabs->addTab(makeAbout(), tr("About"));
    m_tabs->addTab(makeAppearance(), tr("Appearance"));
    m_tabs->addTab(makeVideoModels(), tr("Video Models"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 0);
    column->addWidget(m_tabs);

    // Connected after the pages are built, because refresh and refreshIcons use the widgets that
    // the make methods create.
    connect(&m_appearance, &AppearancePreference::modeChanged, this, [this] { refresh(); });
    connect(&AppearanceController::shared(), &AppearanceController::schemeChanged, this,
            [this] { refreshIcons(); });
    if (m_library) {
        connect(m_library, &VideoModelLibrary::tokenStoredChanged, this, [this] { refresh(); });
        connect(m_library, &VideoModelLibrary::tokenKeptForSessionChanged, this, [this] { refresh(); });
        connect(m_library, &VideoModelLibrary::rootURLChanged, this, [this] { refresh(); });
    }
    // The pages start without pixmaps, status text or folder path; these two calls fill them in
    // for the first time.
    refreshIcons();
    refresh();
}

void SettingsWindow::showTab(Tab tab)
{
    m_tabs->setCurrentIndex(int(tab));
}

QString SettingsWindow::licenceText()
{
    const QStringList candidates{
        QDir(QCoreApplication::applicationDirPath()).filePath(tr("../share/doc/vellumark/NOTICE")),
        QStringLiteral(VELLUMARK_SOURCE_NOTICE)};
    // The first candidate that opens wins, so the copy installed beside the program comes before
    // the one in the source tree. If neither opens the result is empty, and the acknowledgements
    // dialog shows a blank text.
    for (const QString &candidate : candidates) {
        QFile file(candidate);
        if (file.open(QIODevice::ReadOnly))
            return QString::fromUtf8(file.readAll());
    }
    return {};
}

QWidget *SettingsWindow::makeAbout()
{
    // The page is made without a parent; addTab in the constructor hands it to the tab widget,
    // which then owns it.
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("settings.about"));
    auto *stack = new QVBoxLayout(page);
    stack->setContentsMargins(32, 32, 32, 32);
    stack->setSpacing(16);
    m_aboutIcon = new QLabel(page);
    m_aboutIcon->setTextFormat(Qt::PlainText);
    m_aboutIcon->setObjectName(QStringLiteral("settings.about.icon"));
    m_aboutIcon->setProperty("symbol", QStringLiteral("wand.and.stars"));
    m_aboutIcon->setFixedSize(44, 44);
    QLabel *name = plainLabel(tr("Vellumark"), QStringLiteral("settings.about.name"), page);
    name->setFont(Typography::system(Typography::title2Size, QFont::DemiBold));
    QLabel *purpose = plainLabel(tr("Private, local image and video generation on this computer."),
                                 QStringLiteral("settings.about.purpose"), page);
    purpose->setWordWrap(true);
    purpose->setAlignment(Qt::AlignHCenter);
    QLabel *licences = caption(tr("Model weights and generated images remain subject to their own licenses."),
                               QStringLiteral("settings.about.licenses"), page);
    licences->setAlignment(Qt::AlignHCenter);
    auto *acknowledgements = new QPushButton(tr("Acknowledgements…"), page);
    acknowledgements->setObjectName(QStringLiteral("settings.about.acknowledgements"));
    acknowledgements->setFlat(true);
    acknowledgements->setFont(Typography::caption());
    // Each click makes a new dialog, which deletes itself when closed. It lives on the heap
    // because open() returns at once, before the user has read anything.
    connect(acknowledgements, &QPushButton::clicked, this, [this] {
        auto *dialog = new QDialog(this);
        dialog->setObjectName(QStringLiteral("settings.acknowledgements"));
        dialog->setWindowTitle(tr("Acknowledgements"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        auto *column = new QVBoxLayout(dialog);
        auto *text = new QPlainTextEdit(licenceText(), dialog);
        text->setObjectName(QStringLiteral("settings.acknowledgements.text"));
        text->setReadOnly(true);
        text->setFont(Typography::monospaced(11));
        // The notice comes broken into lines already; wrapping them again leaves ragged halves.
        text->setLineWrapMode(QPlainTextEdit::NoWrap);
        const QMargins margins = column->contentsMargins();
        // The font and text must already be set, since noticeWidth measures with them. With side
        // margins of 11, a notice needing 630 pixels gives a width of 652, while one needing 500
        // comes to 522 and is raised to 560.
        dialog->resize(std::max(560, noticeWidth(*text) + margins.left() + margins.right()), 460);
        auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
        // The Close button has the reject role, so pressing it emits rejected rather than
        // accepted.
        connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        column->addWidget(text);
        column->addWidget(buttons);
        dialog->open();
    });
    stack->addStretch(1);
    stack->addWidget(m_aboutIcon, 0, Qt::AlignHCenter);
    stack->addWidget(name, 0, Qt::AlignHCenter);
    stack->addWidget(purpose);
    stack->addWidget(licences);
    stack->addWidget(acknowledgements, 0, Qt::AlignHCenter);
    stack->addStretch(1);
    return page;
}

QWidget *SettingsWindow::makeAppearance()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("settings.appearance"));
    auto *form = new QFormLayout(page);
    form->setContentsMargins(20, 20, 20, 20);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    m_appearancePicker = new QComboBox(page);
    m_appearancePicker->setObjectName(QStringLiteral("settings.appearance.picker"));
    // Items are added in the order of appAppearances(), so a row number is also an index into that
    // list. refresh selects the row from the mode's integer value, so the list must keep the order
    // of those values.
    for (AppAppearance mode : appAppearances())
        m_appearancePicker->addItem(title(mode), rawValue(mode));
    // The activated signal comes only from a choice by the user, not from setCurrentIndex, so
    // refresh can move the selection without setting the mode again.
    connect(m_appearancePicker, &QComboBox::activated, this,
            [this](int index) { m_appearance.setMode(appAppearances()[std::size_t(index)]); });
    form->addRow(plainLabel(tr("Appearance"), QStringLiteral("settings.appearance.title"), page),
                 m_appearancePicker);
    form->addRow(caption(tr("Light mode uses the same instrument layout with paper-and-ink colors. System "
                            "follows the desktop."),
                         QStringLiteral("settings.appearance.note"), page));
    return page;
}

QWidget *SettingsWindow::makeVideoModels()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("settings.videoModels"));
    auto *form = new QVBoxLayout(page);
    form->setContentsMargins(20, 20, 20, 20);
    form->setSpacing(8);

    form->addWidget(sectionHeader(tr("Hugging Face"), QStringLiteral("settings.hub.title"), page));
    m_token = new QLineEdit(page);
    m_token->setObjectName(QStringLiteral("settings.token"));
    m_token->setEchoMode(QLineEdit::Password);
    m_token->setAccessibleName(tr("Hugging Face token"));
    // Each edit runs refresh, because whether Save is enabled depends on the text in the field.
    connect(m_token, &QLineEdit::textChanged, this, [this] { refresh(); });
    form->addWidget(m_token);

    auto *buttons = new QHBoxLayout;
    m_save = new QPushButton(tr("Save in Keyring"), page);
    m_save->setObjectName(QStringLiteral("settings.token.save"));
    m_save->setAutoDefault(false);
    connect(m_save, &QPushButton::clicked, this, &SettingsWindow::saveToken);
    m_statusIcon = new QLabel(page);
    m_statusIcon->setTextFormat(Qt::PlainText);
    m_statusIcon->setObjectName(QStringLiteral("settings.token.statusIcon"));
    m_statusIcon->setProperty("symbol", QStringLiteral("checkmark.circle.fill"));
    m_status = plainLabel(QString(), QStringLiteral("settings.token.status"), page);
    m_remove = new QPushButton(tr("Remove"), page);
    m_remove->setObjectName(QStringLiteral("settings.token.remove"));
    m_remove->setFlat(true);
    m_remove->setAutoDefault(false);
    connect(m_remove, &QPushButton::clicked, this, &SettingsWindow::removeToken);
    buttons->addWidget(m_save);
    buttons->addWidget(m_statusIcon);
    buttons->addWidget(m_status);
    buttons->addWidget(m_remove);
    buttons->addStretch(1);
    form->addLayout(buttons);

    // The icon and message sit in a widget of their own so that refresh can hide both together,
    // leaving no gap in the column when there is no failure.
    m_failureRow = new QWidget(page);
    m_failureRow->setObjectName(QStringLiteral("settings.token.failureRow"));
    auto *failure = new QHBoxLayout(m_failureRow);
    failure->setContentsMargins(0, 0, 0, 0);
    m_failureIcon = new QLabel(m_failureRow);
    m_failureIcon->setTextFormat(Qt::PlainText);
    m_failureIcon->setProperty("symbol", QStringLiteral("exclamationmark.triangle.fill"));
    m_failure = plainLabel(QString(), QStringLiteral("settings.token.failure"), m_failureRow);
    m_failure->setFont(Typography::caption());
    m_failure->setWordWrap(true);
    failure->addWidget(m_failureIcon, 0, Qt::AlignTop);
    failure->addWidget(m_failure, 1);
    form->addWidget(m_failureRow);

    form->addWidget(
        caption(tr("Used only for authenticated Hugging Face downloads. The token is never stored "
                   "in app preferences or logs."),
                QStringLiteral("settings.token.note"), page));

    form->addSpacing(14);
    form->addWidget(sectionHeader(tr("Model storage"), QStringLiteral("settings.storage.title"), page));
    m_path = plainLabel(QString(), QStringLiteral("settings.storage.path"), page);
    m_path->setFont(Typography::caption());
    m_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_path->setWordWrap(true);
    form->addWidget(m_path);
    auto *choose = new QPushButton(tr("Choose Library Folder…"), page);
    choose->setObjectName(QStringLiteral("settings.storage.choose"));
    choose->setAutoDefault(false);
    connect(choose, &QPushButton::clicked, this, &SettingsWindow::chooseLibraryFolder);
    form->addWidget(choose, 0, Qt::AlignLeft);
    form->addStretch(1);

    // Disabling the page disables everything on it. A later setEnabled(true) from refresh does not
    // bring a button back while its parent is disabled.
    if (!m_library)
        page->setEnabled(false);
    return page;
}

void SettingsWindow::saveToken()
{
    // The same conditions that grey out the button are checked again here, so a call by another
    // path cannot start a second save or send text that canSaveToken refuses.
    if (!m_library || m_saving || !canSaveToken(m_token->text()))
        return;
    // Set before refresh, so that both Save and Remove are disabled until the answer arrives.
    m_saving = true;
    refresh();
    continueOn(
        m_library->saveToken(m_token->text()), this,
        [this](std::optional<LibraryError> error) {
            m_saving = false;
            if (error) {
                // The field keeps its text after a failure, so the user can try again without
                // entering the token anew.
                m_tokenStatus = TokenSaveStatus::failure(description(*error));
            } else {
                // Clearing a filled field emits textChanged, which runs refresh while
                // m_tokenStatus still holds the old value. The refresh at the end of this callback
                // shows the new one.
                m_token->clear();
                m_tokenStatus = TokenSaveStatus::success();
            }
            refresh();
        },
        [this] { savingEnded(); });
}

void SettingsWindow::savingEnded()
{
    // The library went away before it answered: nothing was reported, nothing is pending.
    m_saving = false;
    refresh();
}

// Removal is a save of an empty string through the same library call. It shares m_saving with
// saveToken, so a removal cannot start while a save is pending, nor a save during a removal.
void SettingsWindow::removeToken()
{
    if (!m_library || m_saving)
        return;
    m_saving = true;
    refresh();
    continueOn(
        m_library->saveToken(QString()), this,
        [this](std::optional<LibraryError> error) {
            m_saving = false;
            // Success clears the status instead of setting it to success, so an earlier "saved"
            // result does not linger after the token has gone.
            if (error)
                m_tokenStatus = TokenSaveStatus::failure(description(*error));
            else
                m_tokenStatus.reset();
            refresh();
        },
        [this] { savingEnded(); });
}

void SettingsWindow::chooseLibraryFolder()
{
    if (!m_library || !m_dialogs)
        return;
    const std::optional<QString> folder = m_dialogs->chooseFolder(VideoModelLibrary::chooseFolderPrompt());
    // A cancelled panel gives no value and leaves the library as it was. The path label is not set
    // here: it follows when the library emits rootURLChanged.
    if (folder && !folder->isEmpty())
        m_library->chooseLibraryFolder(*folder);
}

// Reads the current state afresh and keeps none of its own, so it can be called at any time and in
// any order once the pages exist. It must stay cheap, as it runs on every edit of the token field.
void SettingsWindow::refresh()
{
    const int index = int(m_appearance.mode());
    if (m_appearancePicker->currentIndex() != index)
        m_appearancePicker->setCurrentIndex(index);

    const bool stored = m_library && m_library->tokenStored();
    // tokenRow alone decides what the row shows, from the two library flags and the result of the
    // last action. An absent label or failure hides its widgets and empties their text, so no old
    // message remains behind.
    const TokenRow row = tokenRow(stored, m_library && m_library->tokenKeptForSession(), m_tokenStatus);
    m_token->setPlaceholderText(row.fieldTitle);
    m_save->setEnabled(!m_saving && canSaveToken(m_token->text()));
    m_remove->setEnabled(!m_saving);
    m_statusIcon->setVisible(row.statusLabel.has_value());
    m_status->setVisible(row.statusLabel.has_value());
    m_status->setText(row.statusLabel.value_or(QString()));
    m_remove->setVisible(row.removeVisible);
    m_failureRow->setVisible(row.failure.has_value());
    m_failure->setText(row.failure.value_or(QString()));

    // A missing library and a library without a folder both end as no value, and so show the same
    // message.
    const std::optional<QUrl> root = m_library ? m_library->rootURL() : std::nullopt;
    m_path->setText(root ? root->toLocalFile() : tr("No model library selected"));
}

// Pixmaps and palettes hold fixed colours once made, so they do not follow a change between light
// and dark by themselves. This method makes them all again from the current system colours.
void SettingsWindow::refreshIcons()
{
    const QColor green = SystemColors::color(SystemColor::green);
    const QColor red = SystemColors::color(SystemColor::red);
    m_aboutIcon->setPixmap(
        symbolPixmap(QStringLiteral("wand.and.stars"), 44, SystemColors::color(SystemColor::accent)));
    m_statusIcon->setPixmap(symbolPixmap(QStringLiteral("checkmark.circle.fill"), 14, green));
    setTextColor(m_status, green);
    m_failureIcon->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), 12, red));
    setTextColor(m_failure, red);
    setTextColor(m_remove, red);
    const QColor secondary = SystemColors::color(SystemColor::secondaryLabel);
    // The search covers the labels on every page, not just direct children. "settings.token.note"
    // matches by its ending and turns secondary, while "settings.token.status" does not match and
    // keeps the green set above.
    for (QLabel *label : findChildren<QLabel *>()) {
        const QString name = label->objectName();
        if (name.endsWith(QLatin1String(".note")) || name == QLatin1String("settings.about.purpose") ||
            name == QLatin1String("settings.about.licenses"))
            setTextColor(label, secondary);
    }
    const QColor tabColor = SystemColors::color(SystemColor::secondaryLabel);
    // One symbol for each tab, in tab order. The loop indexes this list by tab number, so a fourth
    // tab would read symbols[3], past the end, unless an entry is added here.
    const QStringList symbols{QStringLiteral("info.circle"), QStringLiteral("circle.lefthalf.filled"),
                              QStringLiteral("film")};
    for (int i = 0; i < m_tabs->count(); ++i) {
        m_tabs->setTabIcon(i, Icons::icon(symbols[i], 16, tabColor));
        m_tabs->tabBar()->setTabData(i, symbols[i]);
    }
}

bool SettingsWindow::event(QEvent *event)
{
    // A palette change that arrives before the tab widget exists is left alone, as refreshIcons
    // needs the pages. The palettes refreshIcons sets belong to child widgets, whose change events
    // go to them and not to this window, so it does not trigger itself.
    if (event->type() == QEvent::PaletteChange && m_tabs)
        refreshIcons();
    return QWidget::event(event);
}

} // namespace vm
