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
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace vm::brandkit {

namespace {

void stylePlain(QWidget *editor)
{
    QPalette palette = editor->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, Palette::color(ColorRole::ink));
    palette.setColor(QPalette::PlaceholderText, Palette::color(ColorRole::inkFaint));
    editor->setPalette(palette);
}

// The well behind a multi-line editor, with its border.
class Well : public QWidget {
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Palette::color(ColorRole::well));
        painter.setPen(Palette::color(ColorRole::line));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

// The SEND TO STUDIO block: a stencil in the paper colour on ink, 34 px high.
class SendButton : public QAbstractButton {
public:
    explicit SendButton(QWidget *parent) : QAbstractButton(parent)
    {
        setText(QStringLiteral("SEND TO STUDIO"));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(34);
    }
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
    sections->addWidget(new SectionHeading(QStringLiteral("FOUNDATION"), QStringLiteral("01")));
    sections->addWidget(group({field(QStringLiteral("Name"), BrandSetting::brandName),
                               field(QStringLiteral("Tagline"), BrandSetting::tagline),
                               area(QStringLiteral("Positioning"), BrandSetting::positioning),
                               field(QStringLiteral("Audience"), BrandSetting::audience)}));
    sections->addWidget(new Hairline(Qt::Horizontal, ColorRole::rule));
    sections->addWidget(new SectionHeading(QStringLiteral("VISUAL"), QStringLiteral("02")));
    sections->addWidget(group({colorRow(QStringLiteral("Primary"), BrandSetting::primaryHex),
                               colorRow(QStringLiteral("Secondary"), BrandSetting::secondaryHex),
                               colorRow(QStringLiteral("Accent"), BrandSetting::accentHex),
                               area(QStringLiteral("Image style"), BrandSetting::visualStyle)}));
    sections->addWidget(new Hairline(Qt::Horizontal, ColorRole::rule));
    sections->addWidget(new SectionHeading(QStringLiteral("VOICE"), QStringLiteral("03")));
    sections->addWidget(group({field(QStringLiteral("Voice"), BrandSetting::voice),
                               fontRow(QStringLiteral("Headlines"), BrandSetting::headingFont),
                               fontRow(QStringLiteral("Body"), BrandSetting::bodyFont)}));
    sections->addStretch(1);

    auto *scroll = new QScrollArea(this);
    scroll->setFocusPolicy(Qt::NoFocus); // its controls take focus, and focus scrolls them into view
    scroll->setObjectName(QStringLiteral("brandKit.column.scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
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
    column->addWidget(scroll, 1);
    column->addWidget(new Hairline(Qt::Horizontal, ColorRole::line));
    column->addWidget(bar);

    connect(&AppearanceController::shared(), &AppearanceController::schemeChanged, this, [this] {
        for (QWidget *editor : std::as_const(m_editors))
            stylePlain(editor);
    });
}

QWidget *BrandParameterColumn::field(const QString &title, BrandSetting setting)
{
    auto *edit = new QLineEdit;
    edit->setObjectName(QStringLiteral("brandKit.field.") + settingsKey(setting));
    edit->setFrame(false);
    edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edit->setMaximumWidth(160);
    edit->setFont(Typography::system(12.5));
    stylePlain(edit);
    connect(edit, &QLineEdit::textEdited, this,
            [this, setting](const QString &text) { m_kit.setValue(setting, text); });
    m_editors.insert(int(setting), edit);
    return new ParameterRow(title, edit);
}

QWidget *BrandParameterColumn::area(const QString &title, BrandSetting setting)
{
    auto *box = new QWidget;
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 8, 0, 8);
    column->setSpacing(6);
    column->addWidget(new Stencil(title.toUpper(), 8.5, ColorRole::inkMuted));
    auto *well = new Well;
    auto *inside = new QVBoxLayout(well);
    inside->setContentsMargins(6, 6, 6, 6);
    auto *edit = new QPlainTextEdit;
    edit->setObjectName(QStringLiteral("brandKit.field.") + settingsKey(setting));
    edit->setAccessibleName(title);
    edit->setTabChangesFocus(true);
    edit->setFrameShape(QFrame::NoFrame);
    edit->setFont(Typography::system(12.5));
    edit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    edit->viewport()->setAutoFillBackground(false);
    edit->document()->setDocumentMargin(0);
    stylePlain(edit);
    inside->addWidget(edit);
    well->setMinimumHeight(66);
    well->setFixedHeight(66);
    column->addWidget(well);
    connect(edit, &QPlainTextEdit::textChanged, this,
            [this, setting, edit] { m_kit.setValue(setting, edit->toPlainText()); });
    m_editors.insert(int(setting), edit);
    return box;
}

QWidget *BrandParameterColumn::colorRow(const QString &title, BrandSetting setting)
{
    auto *trailing = new QWidget;
    auto *row = new QHBoxLayout(trailing);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto *swatch = new Swatch(14);
    swatch->setObjectName(QStringLiteral("brandKit.swatch.") + settingsKey(setting));
    auto *edit = new QLineEdit;
    edit->setObjectName(QStringLiteral("brandKit.field.") + settingsKey(setting));
    edit->setFrame(false);
    edit->setPlaceholderText(QStringLiteral("#000000"));
    edit->setFont(Typography::monospaced(12));
    edit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    edit->setFixedWidth(84);
    stylePlain(edit);
    row->addWidget(swatch, 0, Qt::AlignVCenter);
    row->addWidget(edit);
    connect(edit, &QLineEdit::textEdited, this,
            [this, setting](const QString &text) { m_kit.setValue(setting, text); });
    m_editors.insert(int(setting), edit);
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
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(picker, &QComboBox::activated, this,
            [this, setting, picker](int index) { m_kit.setValue(setting, picker->itemText(index)); });
    m_editors.insert(int(setting), picker);
    return new ParameterRow(title, picker);
}

void BrandParameterColumn::setValues(const BrandKitValues &kit)
{
    for (BrandSetting setting : allBrandSettings()) {
        QWidget *editor = m_editors.value(int(setting));
        const QString &value = kit[setting];
        const QSignalBlocker blocker(editor);
        if (auto *line = qobject_cast<QLineEdit *>(editor)) {
            if (line->text() != value) {
                line->setText(value);
                // A long value shows its beginning, as it reads, until the field is edited.
                if (!line->hasFocus())
                    line->setCursorPosition(0);
            }
        } else if (auto *text = qobject_cast<QPlainTextEdit *>(editor)) {
            if (text->toPlainText() != value)
                text->setPlainText(value);
        } else if (auto *picker = qobject_cast<QComboBox *>(editor)) {
            // A stored name the list does not offer leaves the picker without a choice.
            picker->setCurrentIndex(picker->findText(value, Qt::MatchExactly | Qt::MatchCaseSensitive));
        }
        if (auto *swatch = static_cast<Swatch *>(m_swatches.value(int(setting))))
            swatch->setHex(value);
    }
}

void BrandParameterColumn::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), Palette::color(ColorRole::panel));
}

} // namespace vm::brandkit
