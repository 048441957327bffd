#include "design/widgets/PromptBox.h"

#include "design/FocusRing.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/TextView.h"

#include <QEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextDocument>

namespace vm {

namespace {
constexpr qreal textSize = 12.5;
// With this document margin the editor's first line starts where the placeholder sits
// (12 px from the left, 12 px from the top of the box).
constexpr qreal documentMargin = 5;
constexpr int placeholderLeft = 12;
constexpr int placeholderTop = 12;
} // namespace

PromptBox::PromptBox(const QString &placeholder, int minimumHeight, const QString &accessibleName,
                     QWidget *parent)
    : QWidget(parent), m_editor(new QPlainTextEdit(this)), m_minimumHeight(minimumHeight)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The box places its editor inside its inset, at whatever height the box has: the
    // editor's own size hints (a scroll area's) do not apply.
    m_editor->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_editor->setFrameShape(QFrame::NoFrame);
    m_editor->setBackgroundVisible(false);
    m_editor->viewport()->setAutoFillBackground(false);
    m_editor->setAutoFillBackground(false);
    m_editor->setFont(Typography::system(textSize));
    m_editor->document()->setDocumentMargin(documentMargin);
    // Tab leaves the box, as it leaves every other field: a prompt has no use for tabs.
    m_editor->setTabChangesFocus(true);
    m_editor->installEventFilter(this);
    m_editor->setAccessibleName(accessibleName);
    m_editor->setObjectName(QStringLiteral("editor"));
    setAccessibleName(accessibleName);

    if (!placeholder.isEmpty()) {
        m_placeholder = new TextView(placeholder, Typography::system(textSize), ColorRole::inkFaint, this);
        m_placeholder->setObjectName(QStringLiteral("placeholder"));
        m_placeholder->setAttribute(Qt::WA_TransparentForMouseEvents);
        // A long placeholder wraps within the box, as the text typed over it would.
        m_placeholder->setWordWrap(true);
        m_placeholder->setElideMode(Qt::ElideRight);
    }
    connect(m_editor, &QPlainTextEdit::textChanged, this, [this] {
        updatePlaceholder();
        if (!m_syncing)
            emit textEdited(text());
    });
    updatePlaceholder();
}

QString PromptBox::text() const
{
    return m_editor->toPlainText();
}

void PromptBox::setText(const QString &value)
{
    if (text() == value)
        return;
    m_syncing = true;
    m_editor->setPlainText(value);
    m_editor->moveCursor(QTextCursor::End);
    m_syncing = false;
}

void PromptBox::updatePlaceholder()
{
    if (m_placeholder)
        m_placeholder->setVisible(m_editor->document()->isEmpty());
}

QSize PromptBox::sizeHint() const
{
    return {240, m_minimumHeight};
}

QSize PromptBox::minimumSizeHint() const
{
    return {80, m_minimumHeight};
}

void PromptBox::resizeEvent(QResizeEvent *)
{
    m_editor->setGeometry(rect().adjusted(editorInset, editorInset, -editorInset, -editorInset));
    if (m_placeholder) {
        const int w = qMax(0, width() - 2 * placeholderLeft);
        const int h = qMin(m_placeholder->heightForWidth(w), qMax(0, height() - 2 * placeholderTop));
        m_placeholder->setGeometry(placeholderLeft, placeholderTop, w, h);
        m_placeholder->raise();
    }
}

void PromptBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Palette::color(ColorRole::well));
    painter.setPen(QPen(Palette::color(ColorRole::line), 1));
    painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    if (m_editor->hasFocus())
        FocusRing::paint(painter, QRectF(rect()), 0);
}

bool PromptBox::eventFilter(QObject *watched, QEvent *event)
{
    // The box draws the ring of the editor inside it.
    if (watched == m_editor && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

} // namespace vm
