/*
 * Builds the editors of a brand kit and keeps them in step with it in both directions. Each row
 * builder creates an editor, registers it under its setting and connects its edit signal to the
 * kit, so a user's change is stored at once. Values come back through setValues(), which finds
 * editors, swatches and counters in hashes keyed by setting and must not trigger another store.
 * The editors' colours are fixed in their palettes, so a change of colour scheme has to style them
 * again.
 */
#include "screens/brand-kit/BrandParameterColumn.h"

#include "design/Appearance.h"
#include "design/FocusRing.h"
#include "design/Palette.h"
#include "design/Typography.h"
#include "design/widgets/Hairline.h"
#include "design/widgets/ParameterRow.h"
#include "design/widgets/SectionHeading.h"
#include "design/widgets/TextViews.h"
#include "screens/brand-kit/BrandWidgets.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTextEdit>
#include <QVBoxLayout>

namespace vm::brandkit {

namespace {

// The transparent base lets the panel or the well behind the editor show through. The palette
// holds the colours as they are at this call, so the scheme handler in the constructor calls it
// again.
void stylePlain(QWidget *editor)
{
    QPalette palette = editor->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, Palette::color(ColorRole::ink));
    palette.setColor(QPalette::PlaceholderText, Palette::color(ColorRole::inkFaint));
    editor->setPalette(palette);
}

// The well behind a multi-line editor, with its border, ringed while the frameless editor
// inside has the keyboard.
class Well : public QWidget {
public:
    // Focus belongs to the editor inside, not to the well, so the well has to watch its
    // descendants to know when to draw its ring.
    Well() { FocusRing::watchFocusWithin(*this); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Palette::color(ColorRole::well));
        painter.setPen(Palette::color(ColorRole::line));
        // A one-pixel outline drawn by drawRect() reaches one pixel past the rectangle's width and
        // height. Taking 1 off each keeps it inside: a well 100 by 66 gets its lines at 0 and 99,
        // and at 0 and 65.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
        FocusRing::paintIfFocusWithin(painter, *this, std::nullopt, 0);
    }
};

// The SEND TO STUDIO block: a stencil in the paper colour on ink, 34 px high.
class SendButton : public QAbstractButton {
public:
    explicit SendButton(QWidget *parent) : QAbstractButton(parent)
    {
        setText(QCoreApplication::translate("vm::BrandParameterColumn", "SEND TO STUDIO"));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(34);
    }
    // The width is just a hint: the bar's layout stretches the button, while the fixed height
    // holds it at 34.
    QSize sizeHint() const override { return {200, 34}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Palette::color(ColorRole::ink));
        painter.setFont(Typography::stencil(11.5));
        painter.setPen(Palette::color(ColorRole::paper));
        painter.drawText(rect(), Qt::AlignCenter, text());
        FocusRing::paintIfFocused(painter, *this, QRectF(rect()), 0);
    }
};

class ChromeBar : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter(this).fillRect(rect(), Palette::color(ColorRole::chrome));
    }
};

// Stacks the rows with a divider between neighbours and none at either end, so four rows get three
// dividers. The rows arrive without a parent and belong to the box once its layout has them.
QWidget *group(const std::vector<QWidget *> &rows)
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(14, 0, 14, 12);
    column->setSpacing(0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0)
            column->addWidget(new FieldDivider);
        column->addWidget(rows[i]);
    }
    return box;
}

} // namespace

BrandParameterColumn::BrandParameterColumn(BrandKit &kit, QWidget *parent) : QWidget(parent), m_kit(kit)
{
    setObjectName(QStringLiteral("brandKit.column"));
    setFixedWidth(columnWidth);

    auto *content = new QWidget;
    content->setAutoFillBackground(false);
    auto *sections = new QVBoxLayout(content);
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(0);
    sections->addWidget(new SectionHeading(
        QCoreApplication::translate("vm::BrandParameterColumn", "FOUNDATION"), QStringLiteral("01")));
    // Building a row also registers its editor, so the hashes are filled as a side effect of these
    // calls. A setting left out here has no editor, and setValues() passes over it.
    sections->addWidget(group(
        {field(QCoreApplication::translate("vm::BrandParameterColumn", "Name"), BrandSetting::brandName),
         field(QCoreApplication::translate("vm::BrandParameterColumn", "Tagline"), BrandSetting::tagline),
         area(QCoreApplication::translate("vm::BrandParameterColumn", "Positioning"),
              BrandSetting::positioning),
         field(QCoreApplication::translate("vm::BrandParameterColumn", "Audience"),
               BrandSetting::audience)}));
    sections->addWidget(new Hairline(Qt::Horizontal, ColorRole::rule));
    sections->addWidget(new SectionHeading(QCoreApplication::translate("vm::BrandParameterColumn", "VISUAL"),
                                           QStringLiteral("02")));
    sections->addWidget(group(
        {colorRow(QCoreApplication::translate("vm::BrandParameterColumn", "Primary"),
                  BrandSetting::primaryHex),
         colorRow(QCoreApplication::translate("vm::BrandParameterColumn", "Secondary"),
                  BrandSetting::secondaryHex),
         colorRow(QCoreApplication::translate("vm::BrandParameterColumn", "Accent"), BrandSetting::accentHex),
         area(QCoreApplication::translate("vm::BrandParameterColumn", "Image style"),
              BrandSetting::visualStyle)}));
    sections->addWidget(new Hairline(Qt::Horizontal, ColorRole::rule));
    sections->addWidget(new SectionHeading(QCoreApplication::translate("vm::BrandParameterColumn", "VOICE"),
                                           QStringLiteral("03")));
    sections->addWidget(group(
        {field(QCoreApplication::translate("vm::BrandParameterColumn", "Voice"), BrandSetting::voice),
         fontRow(QCoreApplication::translate("vm::BrandParameterColumn", "Headlines"),
                 BrandSetting::headingFont),
         fontRow(QCoreApplication::translate("vm::BrandParameterColumn", "Body"), BrandSetting::bodyFont)}));
    // Takes up the spare height in a tall window, so the groups stay together at the top.
    sections->addStretch(1);

    auto *scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus); // its controls take focus, and focus scrolls them into view
    scroll->setObjectName(QStringLiteral("brandKit.column.scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, which suits a column that has no horizontal scroll
    // bar.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);

    auto *bar = new ChromeBar;
    auto *barLayout = new QVBoxLayout(bar);
    barLayout->setContentsMargins(14, 12, 14, 12);
    auto *send = new SendButton(bar);
    send->setObjectName(QStringLiteral("brandKit.sendToStudio"));
    barLayout->addWidget(send);
    connect(send, &QAbstractButton::clicked, this, &BrandParameterColumn::sendToStudio);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The scroll area takes all the spare height and the bar stays outside it, so SEND TO STUDIO
    // remains in view however far the settings are scrolled.
    column->addWidget(scroll, 1);
    column->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    column->addWidget(bar);

    connect(&AppearanceController::shared(), &AppearanceController::schemeChanged, this, [this] {
        for (QWidget *editor : std::as_const(m_editors))
            stylePlain(editor);
    });
}

// A single-line row: the count, then the editor. A user's edit is first cut to the setting's limit
// in the field itself and then stored, so when the same text comes back through setValues() it
// matches the field and the cursor stays put.
QWidget *BrandParameterColumn::field(const QString &title, BrandSetting setting)
{
    auto *edit = new ElidingLineEdit;
    edit->setObjectName(QStringLiteral("brandKit.field.") + settingsKey(setting));
    edit->setFrame(false);
    edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edit->setMaximumWidth(160);
    edit->setFont(Typography::system(12.5));
    bound(edit, setting);
    stylePlain(edit);
    auto *trailing = new QWidget;
    auto *row = new QHBoxLayout(trailing);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(counter(setting), 0, Qt::AlignVCenter);
    row->addWidget(edit, 1);
    // textEdited reports the user's edits and not setText(), so the correction inside does not
    // call this handler again.
    connect(edit, &QLineEdit::textEdited, this, [this, setting, edit](const QString &text) {
        const QString kept = boundedText(text, maximumLength(setting));
        if (kept != text) {
            // setText() moves the cursor to the end, so its place is read first and limited to the
            // shorter text. If 45 units are cut to 40, a cursor at 45 goes to 40 and one at 10
            // stays at 10.
            const int cursor = std::min<int>(edit->cursorPosition(), int(kept.size()));
            edit->setText(kept);
            edit->setCursorPosition(cursor);
        }
        m_kit.setValue(setting, kept);
    });
    m_editors.insert(int(setting), edit);
    return new ParameterRow(title, trailing);
}

// A multi-line block with its heading and count above the well. Unlike field(), it makes no cut of
// its own: the limit is handed to the text area, and the handler stores the plain text as it finds
// it.
QWidget *BrandParameterColumn::area(const QString &title, BrandSetting setting)
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(6);
    auto *heading = new QHBoxLayout;
    heading->setContentsMargins(0, 0, 0, 0);
    heading->addWidget(new Stencil(title.toUpper(), 8.5, ColorRole::inkMuted));
    heading->addStretch(1);
    heading->addWidget(counter(setting));
    column->addLayout(heading);
    auto *well = new Well;
    auto *inside = new QVBoxLayout(well);
    inside->setContentsMargins(6, 6, 6, 6);
    // The well is at least 66 px high and grows with the text up to 220 px, then scrolls.
    auto *edit = new BoundedTextArea(maximumLength(setting), 66 - 12, 220 - 12);
    edit->setObjectName(QStringLiteral("brandKit.field.") + settingsKey(setting));
    // The visible title is a separate widget, so the editor needs the name itself for assistive
    // tools.
    edit->setAccessibleName(title);
    // Tab moves on to the next control instead of putting a tab character into the text.
    edit->setTabChangesFocus(true);
    edit->setFrameShape(QFrame::NoFrame);
    edit->setFont(Typography::system(12.5));
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit->viewport()->setAutoFillBackground(false);
    edit->document()->setDocumentMargin(0);
    stylePlain(edit);
    inside->addWidget(edit);
    column->addWidget(well);
    // textChanged also fires when a program sets the text, which is why setValues() blocks this
    // editor's signals while it fills it.
    connect(edit, &QTextEdit::textChanged, this,
            [this, setting, edit] { m_kit.setValue(setting, edit->toPlainText()); });
    m_editors.insert(int(setting), edit);
    return box;
}

// Starts empty and gets its text and visibility from setValues(). Only field() and area() ask for
// one, so colours and fonts have no entry in m_counters.
Readout *BrandParameterColumn::counter(BrandSetting setting)
{
    auto *count = new Readout(QString(), 9, ColorRole::inkFaint);
    count->setObjectName(QStringLiteral("brandKit.count.") + settingsKey(setting));
    m_counters.insert(int(setting), count);
    return count;
}

// QLineEdit counts UTF-16 units, and one visible character can take many: an emoji family of four
// joined people takes 11. Sixteen units for each allowed character leave room for such text, so a
// limit of 60 lets 960 units in before the finer cut.
void BrandParameterColumn::bound(QLineEdit *edit, BrandSetting setting)
{
    // A paste stops here long before a megabyte reaches the field; the exact cut is by
    // characters as the user sees them, on each edit.
    edit->setMaxLength(maximumLength(setting) * 16);
}

// A hex colour with its swatch. The handler passes on what is typed without checking it, so a
// half-typed value such as "#12" goes to the kit too, and the swatch is given whatever setValues()
// later receives.
QWidget *BrandParameterColumn::colorRow(const QString &title, BrandSetting setting)
{
    auto *trailing = new QWidget;
    auto *row = new QHBoxLayout(trailing);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto *swatch = new Swatch(14);
    swatch->setObjectName(QStringLiteral("brandKit.swatch.") + settingsKey(setting));
    auto *edit = new ElidingLineEdit;
    edit->setObjectName(QStringLiteral("brandKit.field.") + settingsKey(setting));
    edit->setFrame(false);
    edit->setPlaceholderText(QStringLiteral("#000000"));
    edit->setFont(Typography::monospaced(12));
    edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edit->setFixedWidth(84);
    bound(edit, setting);
    stylePlain(edit);
    row->addWidget(swatch, 0, Qt::AlignVCenter);
    row->addWidget(edit);
    connect(edit, &QLineEdit::textEdited, this,
            [this, setting](const QString &text) { m_kit.setValue(setting, text); });
    m_editors.insert(int(setting), edit);
    // setValues() casts these entries to Swatch without a check, so nothing else may be put into
    // this hash.
    m_swatches.insert(int(setting), swatch);
    return new ParameterRow(title, trailing);
}

QWidget *BrandParameterColumn::fontRow(const QString &title, BrandSetting setting)
{
    auto *picker = new QComboBox;
    picker->setObjectName(QStringLiteral("brandKit.field.") + settingsKey(setting));
    picker->setFont(Typography::system(11.5));
    for (const QString &font : brandFonts())
        picker->addItem(font);
    // Together with the fixed size policy this makes the picker as wide as its longest font name,
    // and the row does not stretch it.
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // activated reports a choice made by the user, not a change of index from code, so showing a
    // stored font does not store it again.
    connect(picker, &QComboBox::activated, this,
            [this, setting, picker](int index) { m_kit.setValue(setting, picker->itemText(index)); });
    m_editors.insert(int(setting), picker);
    return new ParameterRow(title, picker);
}

void BrandParameterColumn::setValues(const BrandKitValues &kit)
{
    for (BrandSetting setting : allBrandSettings()) {
        // A setting without an editor gives null here; the casts below then fail and the step does
        // nothing for it.
        QWidget *editor = m_editors.value(int(setting));
        const QString &value = kit[setting];
        // Showing a value is not an edit: the editors' edit signals stay quiet (a line's
        // textEdited never fires for it, and its own textChanged keeps its tooltip true).
        const QSignalBlocker blocker(qobject_cast<QLineEdit *>(editor) ? nullptr : editor);
        if (auto *line = qobject_cast<QLineEdit *>(editor)) {
            // Setting equal text would still move the cursor, and this runs after each keystroke
            // that changes the kit.
            if (line->text() != value) {
                line->setText(value);
                // A long value shows its beginning, as it reads, until the field is edited.
                if (!line->hasFocus())
                    line->setCursorPosition(0);
            }
        } else if (auto *text = qobject_cast<QTextEdit *>(editor)) {
            // setPlainText() resets the cursor and clears the undo history, so it is left for a
            // text that really differs, not the echo of the user's own typing.
            if (text->toPlainText() != value)
                text->setPlainText(value);
        } else if (auto *picker = qobject_cast<QComboBox *>(editor)) {
            // A stored name the list does not offer leaves the picker without a choice.
            picker->setCurrentIndex(picker->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive));
        }
        if (auto *swatch = static_cast<Swatch *>(m_swatches.value(int(setting))))
            swatch->setHex(value);
        // The editor's type decides the display: a text edit keeps its count in view, a line shows
        // it by length.
        if (Readout *count = m_counters.value(int(setting)))
            showCount(count, value, maximumLength(setting), qobject_cast<QTextEdit *>(editor) != nullptr);
    }
}

void BrandParameterColumn::showCount(Readout *count, const QString &value, int limit, bool always)
{
    // A line shows its count only near its limit, where it matters; an area always shows it.
    const int characters = characterCount(value);
    // Three quarters of the limit, in whole numbers to avoid rounding. With a limit of 60, 44
    // characters give 176 against 180 and stay hidden; 45 give 180 and show. The count turns amber
    // at 60 itself, not just beyond it.
    const bool near = characters * 4 >= limit * 3;
    count->setVisible(always || near);
    count->setText(QStringLiteral("%1 / %2").arg(characters).arg(limit));
    count->setRole(characters >= limit ? ColorRole::amber : ColorRole::inkFaint);
}

void BrandParameterColumn::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::panel));
}

} // namespace vm::brandkit
