/*
 * Shows one BrandKit, built over the session's settings, in a header, an editing column and a
 * preview. An edit goes from the column into the kit, whose valuesChanged leads to refresh(); that
 * updates the header and column at once and asks the frame coalescer for a preview update. The
 * header's and column's actions read the kit's current values and turn them into clipboard text, a
 * JSON file or a Studio prompt. The coalescer must exist before the first refresh(), which already
 * uses it.
 */
#include "screens/brand-kit/BrandKitView.h"

#include "design/FrameCoalescer.h"
#include "design/Palette.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/Hairline.h"
#include "platform/FileDialogs.h"
#include "screens/brand-kit/BrandParameterColumn.h"
#include "screens/brand-kit/BrandPreviewPane.h"
#include "workspace/SessionModel.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace vm {

using namespace brandkit;

BrandKitView::BrandKitView(SessionModel &session, std::function<void(const QString &prompt)> usePrompt,
                           QWidget *parent)
    : QWidget(parent), m_session(session), m_usePrompt(std::move(usePrompt)), m_kit(session.settings())
{
    setObjectName(QStringLiteral("brandKit"));
    setWindowTitle(tr("Brand Kit"));

    auto *header = new ConsoleHeader(this);
    header->setObjectName(QStringLiteral("brandKit.header"));
    m_title = new ConsoleTitle(QCoreApplication::translate("vm::BrandKitView", "BRAND KIT"), QString());
    m_title->setObjectName(QStringLiteral("brandKit.title"));
    header->addItem(m_title);
    header->addFlexibleSpace(12);
    header->addItem(new ConsoleHeaderDivider);
    m_copy = new ConsoleHeaderButton(QCoreApplication::translate("vm::BrandKitView", "COPY"),
                                     QStringLiteral("doc.on.doc"));
    m_copy->setObjectName(QStringLiteral("brandKit.copy"));
    m_copied = new ConsoleHeaderButton(QCoreApplication::translate("vm::BrandKitView", "COPIED"),
                                       QStringLiteral("checkmark"));
    m_copied->setObjectName(QStringLiteral("brandKit.copied"));
    m_copied->setVisible(false);
    header->addItem(m_copy);
    header->addItem(m_copied);
    header->addItem(new ConsoleHeaderDivider);
    auto *exportButton = new ConsoleHeaderButton(QCoreApplication::translate("vm::BrandKitView", "EXPORT"),
                                                 QStringLiteral("square.and.arrow.up"));
    exportButton->setObjectName(QStringLiteral("brandKit.export"));
    header->addItem(exportButton);

    // The column works on this view's own kit by reference; the preview holds no kit and waits for
    // setValues().
    m_column = new BrandParameterColumn(m_kit, this);
    m_preview = new BrandPreviewPane(this);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_column);
    row->addWidget(new Hairline(Qt::Vertical, ColorRole::line, this));
    row->addWidget(m_preview, 1);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    column->addWidget(new Hairline(Qt::Horizontal, ColorRole::line, this));
    column->addLayout(row, 1);

    connect(m_copy, &QAbstractButton::clicked, this, [this] { copyPrompt(); });
    connect(m_copied, &QAbstractButton::clicked, this, [this] { copyPrompt(); });
    connect(exportButton, &QAbstractButton::clicked, this, [this] { exportJSON(); });
    connect(m_column, &BrandParameterColumn::sendToStudio, this, [this] { sendToStudio(); });
    m_previewFrames = new FrameCoalescer([this] { m_preview->setValues(m_kit.values()); }, this);
    connect(&m_kit, &BrandKit::valuesChanged, this, [this] { refresh(); });
    // refresh() merely requests the preview, so the flush after it is there to fill the pane
    // without waiting for a frame.
    refresh();
    m_previewFrames->flush();
}

// Passing the values back to the column while the user types causes no loop, since its setValues()
// stores nothing. The coalescer's callback reads the kit again when it runs, so the preview shows
// the latest values, not those of the first request.
void BrandKitView::refresh()
{
    const BrandKitValues values = m_kit.values();
    m_title->setSubtitle(values[BrandSetting::brandName]);
    m_copy->setVisible(!m_didCopy);
    m_copied->setVisible(m_didCopy);
    m_column->setValues(values);
    m_previewFrames->request();
}

int BrandKitView::previewUpdates() const
{
    return m_previewFrames->runs();
}

void BrandKitView::copyPrompt()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(generationPrompt());
    m_didCopy = true;
    refresh();
    // Each press ends its own COPIED; a later press does not extend an earlier one.
    QPointer<BrandKitView> self(this);
    // With `this` as context the timer is dropped if the view goes first. At 1500 ms, presses at 0
    // and 1000 bring COPY back at 1500; the timer at 2500 then sets the same state again.
    QTimer::singleShot(m_copiedDuration, this, [self] {
        if (!self)
            return;
        self->m_didCopy = false;
        self->refresh();
    });
}

void BrandKitView::exportJSON()
{
    FileDialogs *dialogs = m_session.fileDialogs();
    if (!dialogs)
        return;
    // Taken before the dialog opens, so the proposed file name and the exported content come from
    // the same values.
    const BrandKitValues values = m_kit.values();
    const std::optional<QString> path =
        dialogs->saveFile({FileKind::json}, proposedExportFileName(values[BrandSetting::brandName]));
    if (!path || path->isEmpty())
        return;
    if (const std::optional<QString> failure = writeBrandKit(*path, brandKitJSON(values))) {
        // Both texts go in through one arg() call, so a path that contains "%2" is not mistaken
        // for the second placeholder.
        m_session.showError(tr("The brand kit could not be saved to \u201C%1\u201D: %2")
                                .arg(QDir::toNativeSeparators(*path), *failure));
    }
}

void BrandKitView::sendToStudio()
{
    // The prompt is handed over before the section changes. The callback is called without a test,
    // so the view must be given a non-empty one.
    m_usePrompt(campaignPrompt(m_kit.values()));
    if (m_session.selection() != WorkspaceSection::studio)
        m_session.setSelection(WorkspaceSection::studio);
}

void BrandKitView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::paper));
}

} // namespace vm
