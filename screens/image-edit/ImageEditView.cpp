/*
 * Builds the Image Edit screen, a console header above a splitter with the settings column and the
 * canvas, and ties the editor's lifetime and work to it. The column and the canvas share one
 * editor by reference, while the header's buttons call it directly. Signals from the editor and
 * the session lead to small show methods that read the current value afresh instead of carrying it
 * along. Showing the screen starts the telemetry; hiding or destroying it stops the telemetry and
 * cancels the edit.
 */
#include "screens/image-edit/ImageEditView.h"

#include "core/Telemetry.h"
#include "design/widgets/ConsoleHeader.h"
#include "design/widgets/ConsoleHeaderButton.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/InstrumentTelemetryStrip.h"
#include "design/widgets/RoleSurface.h"
#include "screens/image-edit/ImageEditCanvas.h"
#include "screens/image-edit/ImageEditControls.h"
#include "screens/image-edit/ImageEditLogic.h"
#include "workspace/GenerativeImageEditor.h"
#include "workspace/SessionModel.h"

#include <QCoreApplication>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>

namespace vm {

ImageEditView::ImageEditView(SessionModel &session, QWidget *parent)
    : ImageEditView(
          session,
          std::make_unique<GenerativeImageEditor>(session.hardwareProfile(), session.sharedFileDialogs()),
          parent)
{
}

ImageEditView::ImageEditView(SessionModel &session, std::unique_ptr<GenerativeImageEditor> editor,
                             QWidget *parent)
    : QWidget(parent), m_session(session), m_editor(editor.release()), m_telemetry(new Telemetry(this))
{
    // The unique_ptr gave up ownership in the initializer list; from here the QObject parent
    // deletes the editor. The pointer is used at once, so the caller must not pass a null editor.
    m_editor->setParent(this);
    // Read once before the header is laid out, so the strip is measured with real readings.
    m_telemetry->sample();
    setObjectName(QStringLiteral("imageEdit"));
    setWindowTitle(tr("AI Image Edit"));
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *header = new ConsoleHeader;
    header->setObjectName(QStringLiteral("imageEdit.header"));
    m_title = new ConsoleTitle(QCoreApplication::translate("vm::ImageEditView", "IMAGE EDIT"), QString());
    m_title->setObjectName(QStringLiteral("imageEdit.header.title"));
    header->addItem(m_title);
    header->addItem(new ConsoleHeaderDivider);
    header->addItem(new InstrumentTelemetryStrip(m_telemetry));
    header->addFlexibleSpace(12);
    auto *open = new ConsoleHeaderButton(QCoreApplication::translate("vm::ImageEditView", "OPEN"),
                                         QStringLiteral("photo.badge.plus"));
    open->setObjectName(QStringLiteral("imageEdit.header.open"));
    connect(open, &QAbstractButton::clicked, this, [this] { m_editor->openImage(); });
    header->addItem(open);
    m_export = new ConsoleHeaderButton(QCoreApplication::translate("vm::ImageEditView", "EXPORT"),
                                       QStringLiteral("square.and.arrow.up"));
    m_export->setObjectName(QStringLiteral("imageEdit.header.export"));
    connect(m_export, &QAbstractButton::clicked, this, [this] { m_editor->exportEdit(); });
    header->addItem(m_export);
    stack->addWidget(header);
    stack->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));

    auto *split = new QSplitter(Qt::Horizontal);
    split->setObjectName(QStringLiteral("imageEdit.split"));
    split->setChildrenCollapsible(false);
    split->setHandleWidth(1);
    m_controls = new ImageEditControls(*m_editor);
    m_controls->setMinimumWidth(340);
    m_controls->setMaximumWidth(420);
    m_canvas = new ImageEditCanvas(*m_editor);
    split->addWidget(m_controls);
    split->addWidget(m_canvas);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // The column starts at 360, within its limits of 340 and 420. Its stretch factor of 0 against
    // the canvas's 1 gives extra window width to the canvas.
    split->setSizes({360, 1000});
    stack->addWidget(split, 1);

    // The column and the canvas follow the editor themselves; the header shows two of its fields.
    connect(m_editor, &GenerativeImageEditor::selectedPresetChanged, this, [this] { showPreset(); });
    connect(m_editor, &GenerativeImageEditor::hasOutputChanged, this, [this] { showExport(); });
    connect(&m_session, &SessionModel::rendersChanged, this, [this] { showOtherWork(); });
    // The signals above report only later changes, so each field is filled once by hand. This has
    // to come after the header and the column exist, since the methods use their pointers.
    showPreset();
    showExport();
    showOtherWork();
}

ImageEditView::~ImageEditView()
{
    // A hide does not always come before the screen goes: stop the edit and the sampling here,
    // telling nobody: the screen is half gone.
    m_telemetry->stop();
    // Must stand before cancel(), whose change signals would otherwise run the lambdas connected
    // in the constructor. The block lasts until the end of this destructor body.
    const QSignalBlocker silence(m_editor);
    m_editor->cancel();
}

void ImageEditView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as a restored window. The matching hide
    // left the sampling running, so there is nothing to start again.
    if (!event->spontaneous())
        m_telemetry->start();
}

void ImageEditView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Minimizing the window arrives as a spontaneous hide and leaves a running edit alone; only a
    // hide made by the program itself, such as a switch to another screen, goes on to cancel it.
    if (event->spontaneous())
        return;
    m_telemetry->stop();
    m_editor->cancel();
}

void ImageEditView::showPreset()
{
    m_title->setSubtitle(displayName(m_editor->selectedPreset()));
}

void ImageEditView::showExport()
{
    m_export->setEnabled(m_editor->hasOutput());
}

void ImageEditView::showOtherWork()
{
    // The lambda is called only while otherWorkIsBusy runs and is not stored, so capturing this
    // does not outlive the call.
    m_controls->setOtherWorkIsBusy(
        otherWorkIsBusy([this](WorkspaceSection section) { return m_session.isRendering(section); }));
}

} // namespace vm
