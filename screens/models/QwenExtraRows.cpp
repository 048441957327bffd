/*
 * Shows the optional Qwen downloads as rows: one reusable row for a file with its companions, and
 * one for the Turbo adapter. Each constructor creates the widgets for every state, and refresh()
 * then reads the library's state and shows those that apply. Clicks go straight to the library,
 * and the rows don't subscribe to its changes here, so the owner has to call refresh() after a
 * change. The reusable row also needs setItem() before its first refresh(). Both rows hold the
 * library by reference, so it must outlive them.
 */
#include "screens/models/QwenExtraRows.h"

#include "design/Typography.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/DeleteConfirmation.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/TextView.h"
#include "platform/Async.h"
#include "screens/models/ModelsLogic.h"
#include "workers/qwen/QwenImageLibrary.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace vm {

namespace {

// Works on its own copy, so the shared typography font passed in keeps its weight.
QFont medium(QFont font)
{
    font.setWeight(QFont::Medium);
    return font;
}

// Makes the bar and Cancel button as one widget, so that a row can hide both with a single call.
// The bar is also handed back through the pointer argument, because refresh() has to set its value
// later.
QWidget *progressBlock(QWidget *parent, InstrumentProgress **bar, const QString &key,
                       QwenImageLibrary &library)
{
    auto *block = new QWidget(parent);
    auto *line = new QHBoxLayout(block);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    *bar = new InstrumentProgress(0.0, ColorRole::ink, block);
    (*bar)->setObjectName(key + QStringLiteral(".progress"));
    (*bar)->setFixedWidth(120);
    line->addWidget(*bar, 0, Qt::AlignVCenter);
    // A free function has no tr(), so the translation context is spelled out.
    auto *cancel = new CardButton(QCoreApplication::translate("vm::QwenExtraRow", "Cancel"),
                                  CardButton::Style::bordered, QString(), block);
    cancel->setObjectName(key + QStringLiteral(".cancel"));
    // Cancelling names no file: it stops the library's download, and the block appears only in the
    // row whose own state is downloading. Using the block as context ends the connection when the
    // block is destroyed.
    QObject::connect(cancel, &QAbstractButton::clicked, block, [&library] { library.cancelDownload(); });
    line->addWidget(cancel);
    return block;
}

// A caption the user can select and copy (it names commands and variables to type), in a
// palette role that follows the scheme.
class SelectableNote : public QLabel {
public:
    SelectableNote(const QString &text, ColorRole role, QWidget *parent) : QLabel(parent), m_role(role)
    {
        // Plain text stops QLabel from guessing the format and reading characters in the note as
        // markup.
        setTextFormat(Qt::PlainText);
        setText(text);
        setWordWrap(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setFont(Typography::caption());
        // As tall as its lines at the width it gets (height for width), not as tall as they
        // would be at the narrower width its size hint guesses.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        applyRole();
    }

protected:
    // A change of scheme arrives as a palette change, at which point the role may stand for
    // another colour.
    void changeEvent(QEvent *event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::PaletteChange)
            applyRole();
    }

private:
    void applyRole()
    {
        const QColor colour = Palette::color(m_role);
        // This check ends a loop: setPalette() below raises another PaletteChange, which calls
        // applyRole() again. The second time the colour already matches, so it returns.
        if (palette().color(QPalette::WindowText) == colour)
            return;
        // Starts from the current palette so that the other colours, such as those of the
        // selection, are kept.
        QPalette shown = palette();
        shown.setColor(QPalette::WindowText, colour);
        shown.setColor(QPalette::Text, colour);
        setPalette(shown);
    }

    ColorRole m_role;
};

} // namespace

// Adds up the bytes still to fetch for a file and its companions. Only presence and size are
// compared, not content, and the disk is looked at on every call.
std::int64_t missingBytes(const QwenImageLibrary &library, const QwenImageFile &file,
                          const std::vector<QwenImageFile> &companions)
{
    std::int64_t missing = 0;
    std::vector<QwenImageFile> all{file};
    all.insert(all.end(), companions.begin(), companions.end());
    for (const QwenImageFile &entry : all) {
        const QFileInfo info(library.localPath(entry));
        // A file of the wrong size counts in full, with no credit for the part present. With 3000
        // bytes expected and 1000 on disk, plus a complete companion of 500, the result is 3000. A
        // path that is missing or is a directory counts in full too.
        if (!info.isFile() || info.size() != entry.expectedBytes)
            missing += entry.expectedBytes;
    }
    return missing;
}

// The detail text and link are fixed for the life of the row, while the title and files come later
// from setItem(). The object key prefixes the names of the child controls, so it should differ
// between rows.
QwenExtraRow::QwenExtraRow(QwenImageLibrary &library, const QString &objectKey, const QString &detail,
                           const QUrl &link, QWidget *parent)
    : QWidget(parent), m_library(library)
{
    setObjectName(objectKey);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto *line = new QHBoxLayout;
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    m_titleView = new TextView(QString(), medium(Typography::subheadline()), ColorRole::ink, this);
    texts->addWidget(m_titleView);
    auto *detailView = new TextView(detail, Typography::caption(), ColorRole::inkSecondary, this);
    detailView->setWordWrap(true);
    texts->addWidget(detailView);
    line->addLayout(texts, 1);
    m_progressBlock = progressBlock(this, &m_progress, objectKey, library);
    line->addWidget(m_progressBlock);
    // The label and Delete share one container because they appear and disappear together.
    m_installedBlock = new QWidget(this);
    auto *installed = new QHBoxLayout(m_installedBlock);
    installed->setContentsMargins(0, 0, 0, 0);
    installed->addWidget(new CardLabel(QStringLiteral("checkmark.circle.fill"), tr("Installed"),
                                       Typography::caption(), ColorRole::green, m_installedBlock));
    m_delete = new CardButton(tr("Delete"), CardButton::Style::destructive, QString(), m_installedBlock);
    m_delete->setTextFont(Typography::caption());
    m_delete->setObjectName(objectKey + QStringLiteral(".delete"));
    connect(m_delete, &QAbstractButton::clicked, this, [this] { askToDelete(); });
    installed->addWidget(m_delete);
    line->addWidget(m_installedBlock);
    m_download =
        new CardButton(QString(), CardButton::Style::bordered, QStringLiteral("arrow.down.circle"), this);
    m_download->setObjectName(objectKey + QStringLiteral(".download"));
    // Reads the file and companions at the time of the click, so setItem() can change the item
    // without a new connection.
    connect(m_download, &QAbstractButton::clicked, this,
            [this] { m_library.downloadExtra(m_file, m_companions); });
    line->addWidget(m_download);
    stack->addLayout(line);
    m_failure = new TextView(QString(), Typography::caption(), ColorRole::red, this);
    m_failure->setWordWrap(true);
    m_failure->setObjectName(objectKey + QStringLiteral(".failure"));
    stack->addWidget(m_failure);
    stack->addWidget(new LinkLabel(tr("Model card and license"), link, Typography::caption(),
                                   ColorRole::inkSecondary, this),
                     0, Qt::AlignLeft);
}

// Stores the item and changes the title only. The buttons, progress and failure text still
// describe the previous item until refresh() runs.
void QwenExtraRow::setItem(const QString &title, const QwenImageFile &file,
                           const std::vector<QwenImageFile> &companions)
{
    m_title = title;
    m_file = file;
    m_companions = companions;
    m_titleView->setText(title);
}

// Chooses between progress, the installed block and the download button; exactly one of the three
// is visible. A failed item gets the download button again, with the message below it.
void QwenExtraRow::refresh(bool isRendering)
{
    m_rendering = isRendering;
    using Kind = QwenDownloadState::Kind;
    const QwenDownloadState state = m_library.extraState(m_file);
    const std::int64_t missing = missingBytes(m_library, m_file, m_companions);
    const bool downloading = state.is(Kind::downloading);
    // The library's word alone is not enough: if the file is installed but a companion of 2^30
    // bytes is absent, the row offers "Download · 1.0 GB" instead of "Installed".
    const bool installed = !downloading && state.is(Kind::installed) && missing == 0;
    m_progressBlock->setVisible(downloading);
    m_progress->setValue(state.fraction);
    m_installedBlock->setVisible(installed);
    // isDownloading() covers the whole library, so another item's download also disables the
    // buttons here, although the progress block stays hidden.
    m_delete->setEnabled(!isRendering && !m_library.isDownloading());
    m_download->setVisible(!downloading && !installed);
    // Nothing missing while the button is visible means the sizes match but the library does not
    // report the file as installed. The title becomes "Verify", though the click makes the same
    // downloadExtra() call.
    m_download->setTitle(missing > 0 ? tr("Download · ") + gigabytes(missing) : tr("Verify"));
    // Besides an idle library and no rendering, this download requires the engine to be ready.
    m_download->setEnabled(!isRendering && !m_library.isDownloading() &&
                           m_library.engineStatus().is(QwenEngineStatus::Kind::ready));
    m_failure->setVisible(state.is(Kind::failed));
    m_failure->setText(state.message);
}

// Discards a confirmation still held from an earlier click before opening the next, so that they
// don't pile up.
void QwenExtraRow::askToDelete()
{
    if (m_confirmation)
        m_confirmation->deleteLater();
    m_confirmation = openDeleteConfirmation(
        this, objectName() + QStringLiteral(".confirmDelete"),
        {tr("Delete %1?").arg(m_title),
         tr("Only this file is removed. Shared text encoder and VAE files stay. This cannot be undone."),
         tr("Delete")},
        [this] {
            // Success and failure both leave through deleted(). The row changes nothing itself, so
            // its owner has to report the result and refresh.
            continueOn(m_library.deleteExtra(m_file), this,
                       [this](const Status<QwenFailure> &result) { emit deleted(result); });
        });
}

// The adapter is a single fixed file, so there is no setItem(): its title, size text and object
// key are constants, and only the link comes from the catalogue. The installed state is a plain
// label with no Delete button.
QwenTurboAdapterRow::QwenTurboAdapterRow(QwenImageLibrary &library, QWidget *parent)
    : QWidget(parent), m_library(library)
{
    const QString key = QStringLiteral("qwenCard.turbo");
    setObjectName(key);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto *line = new QHBoxLayout;
    auto *texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(new TextView(tr("Viggle Turbo · experimental"), medium(Typography::subheadline()),
                                  ColorRole::ink, this));
    texts->addWidget(new TextView(tr("v0.2.1 · 680 MB adapter · reuses your Qwen weights"),
                                  Typography::caption(), ColorRole::inkSecondary, this));
    line->addLayout(texts, 1);
    m_installed = new CardLabel(QStringLiteral("checkmark.circle.fill"), tr("Installed"),
                                Typography::caption(), ColorRole::green, this);
    line->addWidget(m_installed);
    m_progressBlock = progressBlock(this, &m_progress, key, library);
    line->addWidget(m_progressBlock);
    m_download = new CardButton(tr("Download Turbo"), CardButton::Style::bordered,
                                QStringLiteral("arrow.down.circle"), this);
    m_download->setObjectName(key + QStringLiteral(".download"));
    connect(m_download, &QAbstractButton::clicked, this, [this] { m_library.downloadTurboAdapter(); });
    line->addWidget(m_download);
    stack->addLayout(line);
    m_failure = new TextView(QString(), Typography::caption(), ColorRole::red, this);
    m_failure->setWordWrap(true);
    stack->addWidget(m_failure);
    m_engineNote = new SelectableNote(
        QCoreApplication::translate(
            "vm::QwenExtraRows",
            "Requires the Zentrope engine update for Turbo. Build sd-cli with it, put it on PATH or "
            "name it in VELLUMARK_SD_CLI, then start Vellumark again and choose Update Engine."),
        ColorRole::amber, this);
    m_engineNote->setObjectName(key + QStringLiteral(".engineNote"));
    stack->addWidget(m_engineNote);
    auto *note = new TextView(
        QCoreApplication::translate(
            "vm::QwenExtraRows",
            "Six-step generation and editing with up to 3 references. Research / non-commercial license."),
        Typography::caption(), ColorRole::inkSecondary, this);
    note->setWordWrap(true);
    stack->addWidget(note);
    stack->addWidget(new LinkLabel(tr("Turbo model card and license"),
                                   library.catalogue().turboAdapterFile().repositoryPageURL(),
                                   Typography::caption(), ColorRole::inkSecondary, this),
                     0, Qt::AlignLeft);
}

// Relies on the library's state alone, without the size check that QwenExtraRow makes.
void QwenTurboAdapterRow::refresh(bool isRendering)
{
    using Kind = QwenDownloadState::Kind;
    const QwenDownloadState &state = m_library.turboState();
    m_installed->setVisible(state.is(Kind::installed));
    m_progressBlock->setVisible(state.is(Kind::downloading));
    m_progress->setValue(state.fraction);
    // Every state other than installed and downloading offers the button, so after a failure the
    // user can try again with the message still in view.
    m_download->setVisible(!state.is(Kind::installed) && !state.is(Kind::downloading));
    // Unlike the other row, this one doesn't ask for a ready engine, so the adapter can be fetched
    // before the engine is updated.
    m_download->setEnabled(!isRendering && !m_library.isDownloading());
    m_failure->setVisible(state.is(Kind::failed));
    m_failure->setText(state.message);
    // Independent of the download: the note can stand beside "Installed" for as long as the engine
    // lacks Turbo support.
    m_engineNote->setVisible(!m_library.engineSupportsTurbo());
}

} // namespace vm
