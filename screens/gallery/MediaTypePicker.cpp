/*
 * Draws a two-part switch between images and videos and reports the user's choice. The parent
 * widget paints the well, outline and divider; the segment buttons on top of it paint a raised
 * fill when checked, their title and the focus ring. A click goes through setValue, which sets
 * both buttons from the one chosen value, and picked follows if that value is new. A direct call
 * to setValue emits nothing. The constructor names the buttons and setValue finds them by those
 * names, so both must build the name in the same way.
 */
#include "screens/gallery/MediaTypePicker.h"

#include "design/FocusRing.h"
#include "design/Palette.h"
#include "design/Typography.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPainter>

namespace vm::gallery {

namespace {

class Segment : public QAbstractButton {
public:
    Segment(const QString &title, bool first, QWidget *parent) : QAbstractButton(parent), m_first(first)
    {
        setText(title);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
    }
    QSize sizeHint() const override
    {
        return {MediaTypePicker::pickerWidth / 2, MediaTypePicker::pickerHeight};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The fill keeps clear of the lines the parent drew: of the 180 px, the first segment
        // covers x 1 to 89 and the second 91 to 178, which leaves the divider at 90 and the
        // outline at 0 and 179.
        if (isChecked())
            painter.fillRect(rect().adjusted(1, 1, m_first ? 0 : -1, -1), Palette::color(ColorRole::raised));
        painter.setFont(Typography::system(11.5, isChecked() ? QFont::DemiBold : QFont::Normal));
        painter.setPen(Palette::color(isChecked() ? ColorRole::ink : ColorRole::inkSecondary));
        painter.drawText(rect(), Qt::AlignCenter, text());
        FocusRing::paintIfFocused(painter, *this);
    }

private:
    bool m_first;
};

} // namespace

MediaTypePicker::MediaTypePicker(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("history.media"));
    setAccessibleName(QCoreApplication::translate("vm::MediaTypePicker", "Media type"));
    setFixedSize(pickerWidth, pickerHeight);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (HistoryMediaType type : {HistoryMediaType::images, HistoryMediaType::videos}) {
        auto *segment = new Segment(title(type), type == HistoryMediaType::images, this);
        segment->setObjectName(QStringLiteral("history.media.") + rawValue(type));
        segment->setChecked(type == m_value);
        row->addWidget(segment, 1);
        connect(segment, &QAbstractButton::clicked, this, [this, type] {
            // Compared before setValue overwrites m_value. Clicking the chosen segment has just
            // unchecked it, as a checkable button toggles on a click, so setValue must run even
            // then to check it again.
            const bool changed = type != m_value;
            setValue(type);
            if (changed)
                emit picked(type);
        });
    }
}

void MediaTypePicker::setValue(HistoryMediaType value)
{
    m_value = value;
    for (HistoryMediaType type : {HistoryMediaType::images, HistoryMediaType::videos})
        if (auto *segment = findChild<QAbstractButton *>(QStringLiteral("history.media.") + rawValue(type)))
            segment->setChecked(type == value);
    update();
}

void MediaTypePicker::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Palette::color(ColorRole::well));
    painter.setPen(Palette::color(ColorRole::line));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.drawLine(width() / 2, 1, width() / 2, height() - 2);
}

} // namespace vm::gallery
