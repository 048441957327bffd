/*
 * Shows where a library of video models is stored and what it is doing at the moment. The
 * constructor builds two lines, one for the folder and the engine count, one for free space and
 * the running or failed operation, and connects four of the library's change signals to refresh(),
 * which rewrites all the values. The buttons only call the library: choosing a folder or
 * cancelling changes nothing in the widgets until a signal comes back. The session is needed only
 * for its file dialogs.
 */
#include "screens/models/VideoLibrarySetup.h"

#include "design/Format.h"
#include "design/QtFileDialogs.h"
#include "design/Typography.h"
#include "design/widgets/CardParts.h"
#include "design/widgets/InstrumentProgress.h"
#include "design/widgets/SurfaceCard.h"
#include "design/widgets/TextViews.h"
#include "screens/models/ModelsLogic.h"
#include "video/VideoModelLibrary.h"
#include "workspace/SessionModel.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace vm {

// Creates all the widgets, including those for a running and a failed operation, and leaves it to
// refresh() to show them. The labels that change start out empty and are kept as members.
VideoLibrarySetup::VideoLibrarySetup(VideoModelLibrary &library, SessionModel &session, QWidget *parent)
    : QWidget(parent), m_session(session), m_library(library)
{
    setObjectName(QStringLiteral("models.videoSetup"));
    auto *content = new QWidget;
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(16, 16, 16, 16);
    stack->setSpacing(14);

    auto *first = new QHBoxLayout;
    auto *names = new QVBoxLayout;
    names->setSpacing(3);
    QFont headline = Typography::body();
    headline.setWeight(QFont::Bold);
    names->addWidget(new TextView(QCoreApplication::translate("vm::VideoLibrarySetup", "Video model library"),
                                  headline, ColorRole::ink, content));
    m_path = new TextView(QString(), Typography::caption(), ColorRole::inkSecondary, content);
    m_path->setObjectName(QStringLiteral("models.videoSetup.path"));
    m_path->setWordWrap(true);
    // A deep folder path may wrap, but takes no more than two lines of the card.
    m_path->setLineLimit(2);
    names->addWidget(m_path);
    first->addLayout(names, 1);
    auto *choose = new CardButton(QCoreApplication::translate("vm::VideoLibrarySetup", "Choose Folder…"),
                                  CardButton::Style::bordered, QStringLiteral("externaldrive"), content);
    choose->setObjectName(QStringLiteral("models.videoSetup.choose"));
    connect(choose, &QAbstractButton::clicked, this, [this] { chooseFolder(); });
    first->addWidget(choose);
    first->addSpacing(8);
    m_engines = new CardLabel(QStringLiteral("wrench.and.screwdriver"), QString(), Typography::caption(),
                              ColorRole::inkSecondary, content);
    m_engines->setObjectName(QStringLiteral("models.videoSetup.engines"));
    first->addWidget(m_engines);
    stack->addLayout(first);

    auto *second = new QHBoxLayout;
    m_free = new CardLabel(QStringLiteral("internaldrive"), QString(), Typography::caption(),
                           ColorRole::inkSecondary, content);
    m_free->setObjectName(QStringLiteral("models.videoSetup.free"));
    second->addWidget(m_free);
    second->addStretch(1);
    // Everything about a running operation sits in this one container, so refresh() can hide the
    // labels, bar, percentage and cancel button in one call.
    m_working = new QWidget(content);
    auto *working = new QHBoxLayout(m_working);
    working->setContentsMargins(0, 0, 0, 0);
    working->setSpacing(8);
    m_label = new TextView(QString(), Typography::caption(), ColorRole::inkSecondary, m_working);
    m_label->setObjectName(QStringLiteral("models.videoSetup.label"));
    m_label->setElideMode(Qt::ElideRight);
    // The bound goes with the eliding: a long label is cut at 320 pixels with an ellipsis and
    // leaves room for the bar and the cancel button.
    m_label->setMaximumWidth(320);
    // An engine install gives no figure: its latest output line shows it getting on.
    m_line = new Readout(QString(), 9.5, ColorRole::inkFaint, m_working);
    m_line->setObjectName(QStringLiteral("models.videoSetup.line"));
    m_line->setElideMode(Qt::ElideRight);
    m_line->setMaximumWidth(320);
    auto *labels = new QVBoxLayout;
    labels->setSpacing(2);
    labels->addWidget(m_label);
    labels->addWidget(m_line);
    working->addLayout(labels, 1);
    m_progress = new InstrumentProgress(std::nullopt, ColorRole::ink, m_working);
    m_progress->setObjectName(QStringLiteral("models.videoSetup.progress"));
    m_progress->setFixedWidth(150);
    working->addWidget(m_progress);
    m_percent = new Readout(QString(), 10.5, ColorRole::inkSecondary, m_working);
    m_percent->setObjectName(QStringLiteral("models.videoSetup.percent"));
    working->addWidget(m_percent);
    m_cancel = new CardButton(QCoreApplication::translate("vm::VideoLibrarySetup", "Cancel"),
                              CardButton::Style::bordered, QString(), m_working);
    m_cancel->setObjectName(QStringLiteral("models.videoSetup.cancel"));
    connect(m_cancel, &QAbstractButton::clicked, this, [this] { m_library.cancel(); });
    working->addWidget(m_cancel);
    second->addWidget(m_working);
    m_failure = new CardLabel(QStringLiteral("exclamationmark.triangle.fill"), QString(),
                              Typography::caption(), ColorRole::red, content);
    m_failure->setObjectName(QStringLiteral("models.videoSetup.failure"));
    // Whole, however long: an install's failure carries the command's last output.
    m_failure->setWordWrap(true);
    // The text needs a width at which to wrap; without one, a long line of output could stretch
    // the card.
    m_failure->setMaximumWidth(460);
    second->addWidget(m_failure);
    stack->addLayout(second);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new SurfaceCard(content));

    // The four signals share one full refresh, as it reads everything anew and is cheap enough not
    // to be split by signal.
    const auto update = [this] { refresh(); };
    connect(&m_library, &VideoModelLibrary::rootURLChanged, this, update);
    connect(&m_library, &VideoModelLibrary::operationChanged, this, update);
    connect(&m_library, &VideoModelLibrary::installedRuntimesChanged, this, update);
    connect(&m_library, &VideoModelLibrary::availableSpaceGBChanged, this, update);
    // Fills the empty labels and hides the operation parts that don't apply. It has to follow the
    // creation of all the widgets, which refresh() uses without checks.
    refresh();
}

// Copies the library's state into the widgets. It reads only, so an extra call changes nothing.
void VideoLibrarySetup::refresh()
{
    // Without a chosen folder there is no address, and the line asks for one instead of staying
    // empty.
    const std::optional<QUrl> root = m_library.rootURL();
    m_path->setText(root ? root->toLocalFile() : tr("Choose a storage folder"));
    const std::size_t count = m_library.installedRuntimes().size();
    m_engines->setText(enginesInstalledText(count));
    // Four is the full set of engines, and only then does the label turn green; three installed
    // still show in the secondary colour.
    m_engines->setRole(count == 4 ? ColorRole::green : ColorRole::inkSecondary);
    // One decimal is kept, so 12.34 reads "12.3 GB free". The format expects a double: passing an
    // integer type would be undefined behaviour, as the variable arguments are not converted.
    m_free->setText(QString::asprintf("%.1f GB free", m_library.availableSpaceGB()));

    const LibraryOperationState &operation = m_library.operation();
    // An operation has one kind at a time, so the working block and the failure are never visible
    // together, and any other kind hides both.
    m_working->setVisible(operation.kind == LibraryOperationState::Kind::working);
    m_failure->setVisible(operation.kind == LibraryOperationState::Kind::failed);
    m_label->setText(operation.label);
    m_line->setText(operation.latestLine);
    // An operation without output leaves the label alone on its line rather than above an empty
    // one.
    m_line->setVisible(!operation.latestLine.isEmpty());
    // The progress is optional and handed on as it is: with no value the bar has no figure to
    // show, and the percentage beside it is hidden.
    m_progress->setValue(operation.progress);
    m_percent->setVisible(operation.progress.has_value());
    // Reading an empty optional is undefined, hence the check. The old percentage then stays in
    // the label, but the label is hidden.
    if (operation.progress)
        m_percent->setText(Format::percent(*operation.progress));
    m_failure->setText(operation.message);
}

// Asks for a folder and hands it to the library. The path on the card is not set here; it follows
// with the library's rootURLChanged signal.
void VideoLibrarySetup::chooseFolder()
{
    std::optional<QString> folder;
    // Dialogs provided by the session take precedence, so the question can be answered without a
    // Qt panel. Only when there are none does the card open its own, attached to its window.
    if (FileDialogs *dialogs = m_session.fileDialogs()) {
        folder = dialogs->chooseFolder(VideoModelLibrary::chooseFolderPrompt());
    } else {
        QtFileDialogs panels(window());
        folder = panels.chooseFolder(VideoModelLibrary::chooseFolderPrompt());
    }
    // An empty result means that no folder was chosen, and the library then keeps the one it has.
    if (folder)
        m_library.chooseLibraryFolder(*folder);
}

} // namespace vm
