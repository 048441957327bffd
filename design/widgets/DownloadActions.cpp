/*
 * Builds the four alternative states of a download row up front, as siblings in one column, and
 * switches between them by visibility alone. The constructor creates the children and ends by
 * choosing the download state; after that showBlock picks the visible one, while the set methods
 * write into their widgets whether or not these are on view. Content and visibility are therefore
 * independent, and a caller may fill a block before or after showing it. No button is connected
 * here: the accessors hand them out for that.
 */
#include "design/widgets/DownloadActions.h"

#include "design/Typography.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/TextViews.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vm {

namespace {

// Wraps a layout in a plain widget, so that a whole group can be hidden with one setVisible call,
// which a bare layout does not offer. The layout must not be installed anywhere yet: setLayout
// makes the new widget its owner. The margins are zeroed because the style's defaults would inset
// the block against the Download button.
QWidget *block(QWidget *parent, QBoxLayout *layout)
{
    auto *widget = new QWidget(parent);
    widget->setLayout(layout);
    layout->setContentsMargins(0, 0, 0, 0);
    return widget;
}

} // namespace

// The key prefixes the object names, so that two rows in one window can be told apart by name.
// Each child is owned through its Qt parent, so nothing needs deleting here.
DownloadActions::DownloadActions(const QString &key, bool showsBytes, QWidget *parent) : QWidget(parent)
{
    auto *actions = new QVBoxLayout(this);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(5);

    m_download = new CardButton(QCoreApplication::translate("vm::DownloadActions", "Download"),
                                CardButton::Style::prominent, QStringLiteral("arrow.down.circle"), this);
    m_download->setObjectName(key + QStringLiteral(".download"));
    actions->addWidget(m_download, 0, Qt::AlignRight);

    // Created without a parent because block() installs it; passing a widget here would give that
    // widget the layout first.
    auto *progress = new QVBoxLayout;
    progress->setSpacing(5);
    m_progressBlock = block(this, progress);
    m_file = new Readout(QString(), 9.5, ColorRole::inkFaint, m_progressBlock);
    m_file->setObjectName(key + QStringLiteral(".file"));
    // Cutting in the middle keeps both the start of the file name and its ending readable within
    // the 220 px allowed below.
    m_file->setElideMode(Qt::ElideMiddle);
    m_file->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_file->setMaximumWidth(220);
    progress->addWidget(m_file, 0, Qt::AlignRight);
    auto *bar = new QHBoxLayout;
    bar->setSpacing(8);
    m_progress = new InstrumentProgress(0.0, ColorRole::ink, m_progressBlock);
    m_progress->setObjectName(key + QStringLiteral(".progress"));
    m_progress->setFixedWidth(132);
    bar->addWidget(m_progress, 0, Qt::AlignVCenter);
    // Without showsBytes the readout is not created and m_bytes stays null, which setProgress has
    // to test before writing.
    if (showsBytes) {
        m_bytes = new Readout(QString(), 9.5, ColorRole::inkSecondary, m_progressBlock);
        m_bytes->setObjectName(key + QStringLiteral(".bytes"));
        bar->addWidget(m_bytes);
    }
    m_cancel = new CardButton(QCoreApplication::translate("vm::DownloadActions", "Cancel"),
                              CardButton::Style::borderless, QString(), m_progressBlock);
    m_cancel->setTextFont(Typography::caption());
    m_cancel->setObjectName(key + QStringLiteral(".cancel"));
    bar->addWidget(m_cancel);
    progress->addLayout(bar);
    actions->addWidget(m_progressBlock, 0, Qt::AlignRight);

    auto *failed = new QVBoxLayout;
    failed->setSpacing(5);
    m_failedBlock = block(this, failed);
    m_failure = new CardLabel(QStringLiteral("exclamationmark.triangle.fill"), QString(),
                              Typography::caption(), ColorRole::red, m_failedBlock);
    m_failure->setObjectName(key + QStringLiteral(".failure"));
    // Whole, however long: the failure says what to do.
    m_failure->setWordWrap(true);
    // Two alignments work together: this one sets the wrapped lines flush right inside the label,
    // and the one given to addWidget sets the label flush right in the block.
    m_failure->textView()->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_failure->setMaximumWidth(240);
    failed->addWidget(m_failure, 0, Qt::AlignRight);
    m_retry = new CardButton(QCoreApplication::translate("vm::DownloadActions", "Retry"),
                             CardButton::Style::bordered, QStringLiteral("arrow.down.circle"), m_failedBlock);
    m_retry->setObjectName(key + QStringLiteral(".retry"));
    failed->addWidget(m_retry, 0, Qt::AlignRight);
    actions->addWidget(m_failedBlock, 0, Qt::AlignRight);

    auto *ready = new QHBoxLayout;
    ready->setSpacing(10);
    m_readyBlock = block(this, ready);
    // A local pointer is enough, since no method changes this label later; m_readyBlock owns it.
    auto *readyLabel = new CardLabel(QStringLiteral("checkmark.circle.fill"),
                                     QCoreApplication::translate("vm::DownloadActions", "Ready"),
                                     Typography::caption(), ColorRole::green, m_readyBlock);
    readyLabel->setObjectName(key + QStringLiteral(".ready"));
    ready->addWidget(readyLabel);
    m_delete = new CardButton(QCoreApplication::translate("vm::DownloadActions", "Delete"),
                              CardButton::Style::destructive, QString(), m_readyBlock);
    m_delete->setTextFont(Typography::caption());
    m_delete->setObjectName(key + QStringLiteral(".delete"));
    ready->addWidget(m_delete);
    actions->addWidget(m_readyBlock, 0, Qt::AlignRight);

    // Needed for a valid first state: children that were not hidden explicitly appear with their
    // parent, so without this call the four blocks would show stacked.
    showBlock(Block::download);
}

// Exactly one comparison holds for a given enumerator, so one block is visible. The box layout
// gives hidden widgets no space, so the row shrinks to the block shown.
void DownloadActions::showBlock(Block shown)
{
    m_download->setVisible(shown == Block::download);
    m_progressBlock->setVisible(shown == Block::progress);
    m_failedBlock->setVisible(shown == Block::failed);
    m_readyBlock->setVisible(shown == Block::ready);
}

// One button serves both a fresh and a resumed download; the title is what tells them apart.
void DownloadActions::setDownload(const QString &title, bool enabled)
{
    m_download->setTitle(title);
    m_download->setEnabled(enabled);
}

void DownloadActions::setProgress(const QString &file, double fraction, const QString &bytes)
{
    m_file->setText(file);
    m_progress->setValue(fraction);
    if (m_bytes)
        m_bytes->setText(bytes);
}

// The retry button can be disabled while the message stays readable, because the two are set
// separately.
void DownloadActions::setFailure(const QString &message, bool retryEnabled)
{
    m_failure->setText(message);
    m_retry->setEnabled(retryEnabled);
}

void DownloadActions::setDeleteEnabled(bool enabled)
{
    m_delete->setEnabled(enabled);
}

// These accessors are defined here rather than in the header because converting CardButton to its
// base needs the complete class, and the header only declares it.
QAbstractButton *DownloadActions::downloadButton() const
{
    return m_download;
}

QAbstractButton *DownloadActions::cancelButton() const
{
    return m_cancel;
}

QAbstractButton *DownloadActions::retryButton() const
{
    return m_retry;
}

QAbstractButton *DownloadActions::deleteButton() const
{
    return m_delete;
}

} // namespace vm
