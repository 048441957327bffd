// The layout check on small views built to show each fault, and on their mended forms.

#include "tools/screenshots/LayoutCheck.h"
#include "design/widgets/TextViews.h"

#include <QApplication>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <memory>

using namespace vm;
using namespace vm::screenshots;

namespace {

// At size 10 this text fits on one line of 800 px but not of 200 px, which the cases below rely
// on.
const QString sentence =
    QStringLiteral("Experimental · Try anyway · Not installed · Untested on this computer");

// Gives a view real geometry without putting a window on the screen. The events are processed at
// the end so that pending layout work is done before a test measures anything.
void show(QWidget &view, QSize size)
{
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    view.resize(size);
    QApplication::processEvents();
}

// Turns the faults into their descriptions, so that tests can filter and compare plain text.
// Without a second argument no text view may shorten its text.
QStringList faults(const QWidget &view, const QSet<QString> &mayShorten = {})
{
    QStringList found;
    for (const LayoutFault &fault : layoutFaults(view, mayShorten))
        found << fault.describe();
    return found;
}

// A readout in a column of a fixed size.
std::unique_ptr<QWidget> column(TextView *text, QSize size)
{
    auto view = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(view.get());
    // Without margins the text gets the full width of the column, so a case's size is also the
    // room its text has.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text);
    // The stretch takes the height left over, so a short text is not pulled to the height of the
    // column.
    layout->addStretch(1);
    view->setFixedSize(size);
    show(*view, size);
    return view;
}

} // namespace

TEST(LayoutCheck, NamesAWidgetItsLayoutCouldNotGiveItsMinimum)
{
    // Two rows of a card in a box too short for them: the rows are squeezed below their
    // heights, as the video model rows were.
    QWidget view;
    auto *layout = new QVBoxLayout(&view);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *name = new Readout(QStringLiteral("LTX-Video 2B"), 12, ColorRole::ink);
    name->setObjectName(QStringLiteral("row.name"));
    // Adding a widget to the layout makes the view its parent, and the view deletes it at the end
    // of the test.
    layout->addWidget(name);
    layout->addWidget(new Readout(QStringLiteral("Lightricks"), 10, ColorRole::inkSecondary));
    // The name row alone needs 16 px, so 20 px cannot hold both rows.
    view.setFixedSize(300, 20);
    show(view, {300, 20});

    const QStringList found = faults(view);
    // The widths and the height it was given depend on the font and the layout, so the pattern
    // leaves them open and fixes only the needed height of 16.
    EXPECT_EQ(found
                  .filter(QRegularExpression(
                      QStringLiteral("^crushed: Readout#row.name \"LTX-Video 2B\" is 300×\\d+ "
                                     "and needs at least \\d+×16$")))
                  .size(),
              1)
        << found.join('\n').toStdString();

    // The same widgets with enough height must give no fault of any kind.
    view.setFixedSize(300, 80);
    QApplication::processEvents();
    EXPECT_EQ(faults(view), QStringList());
}

TEST(LayoutCheck, NamesATextThatShowsLessThanItsWhole)
{
    struct Case {
        const char *name;
        // Runs on the readout before it goes into its column, so the first layout already sees the
        // setting.
        std::function<void(TextView &)> set;
        QSize size;
        bool cut;
    };
    const Case cases[] = {
        {"one line with room", [](TextView &) {}, {800, 40}, false},
        {"one line past the edge", [](TextView &) {}, {200, 40}, true},
        {"one line ending in an ellipsis",
         [](TextView &text) { text.setElideMode(Qt::ElideRight); },
         {200, 40},
         true},
        {"wrapped at its height", [](TextView &text) { text.setWordWrap(true); }, {200, 120}, false},
        {"wrapped and limited to one line",
         [](TextView &text) {
             text.setWordWrap(true);
             // The box is 120 px high, so here the limit hides the other lines, not a lack of
             // room.
             text.setLineLimit(1);
         },
         {200, 120},
         true},
        {"wrapped in a box shorter than its lines",
         [](TextView &text) {
             text.setWordWrap(true);
             text.setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
             // A fixed height is also the minimum height, so the layout gives the box all it asks
             // for and only the text inside comes up short.
             text.setFixedHeight(16);
         },
         {200, 120},
         true},
    };
    for (const Case &c : cases) {
        auto *text = new Readout(sentence, 10, ColorRole::ink);
        text->setObjectName(QStringLiteral("status"));
        c.set(*text);
        const auto view = column(text, c.size);
        // Keeps only the cut faults, so a fault of another sort cannot decide the case.
        const QStringList cuts = faults(*view).filter(QStringLiteral("cut: "));
        EXPECT_EQ(!cuts.isEmpty(), c.cut) << c.name << ": " << cuts.join('\n').toStdString();
    }
}

TEST(LayoutCheck, NamesALabelThatShowsLessThanItsWhole)
{
    struct Case {
        const char *name;
        bool wrap;
        QSize size;
        bool cut;
    };
    const Case cases[] = {
        {"one line with room", false, {800, 40}, false},
        {"one line past the edge", false, {200, 40}, true},
        {"wrapped with room for its lines", true, {200, 120}, false},
        {"wrapped in a box shorter than its lines", true, {200, 20}, true},
    };
    for (const Case &c : cases) {
        QWidget view;
        auto *label = new QLabel(sentence, &view);
        label->setWordWrap(c.wrap);
        // The label is placed by hand, with no layout to resize it. The view is larger than every
        // label here, so its edge clips none of them.
        label->setGeometry(QRect(QPoint(), c.size));
        show(view, {900, 200});
        const QStringList cuts = faults(view).filter(QStringLiteral("cut: QLabel"));
        EXPECT_EQ(!cuts.isEmpty(), c.cut) << c.name << ": " << cuts.join('\n').toStdString();
    }
}

TEST(LayoutCheck, LetsOnlyTheNamedTextViewsShortenTheirText)
{
    QWidget view;
    auto *layout = new QVBoxLayout(&view);
    for (const char *name : {"subtitle", "status"}) {
        auto *text = new Readout(sentence, 10, ColorRole::ink);
        text->setObjectName(QString::fromLatin1(name));
        text->setElideMode(Qt::ElideRight);
        layout->addWidget(text);
    }
    view.setFixedSize(200, 80);
    show(view, {200, 80});

    // Both texts end in an ellipsis at 200 px, but only the one whose object name is missing from
    // the set may be reported.
    const QStringList found = faults(view, {QStringLiteral("subtitle")});
    ASSERT_EQ(found.size(), 1) << found.join('\n').toStdString();
    EXPECT_TRUE(found.front().startsWith(QStringLiteral("cut: Readout#status \"Experimental")))
        << found.front().toStdString();
    // U+2026 is the ellipsis, so the description holds the text as it is shown and not just the
    // whole sentence.
    EXPECT_TRUE(found.front().contains(QChar(0x2026))) << found.front().toStdString();
}

TEST(LayoutCheck, NamesTwoTextsDrawnOverEachOther)
{
    QWidget view;
    auto *name = new Readout(QStringLiteral("LTX-Video 2B"), 12, ColorRole::ink, &view);
    // The family line sits in a box of its own, so the two texts are not siblings.
    auto *box = new QWidget(&view);
    auto *family = new Readout(QStringLiteral("Lightricks · 2B"), 12, ColorRole::ink, box);
    name->setGeometry(0, 0, 200, 20);
    box->setGeometry(0, 0, 200, 40);
    // Measured from the box, whose corner is the view's. The family line covers y 8 to 28 and the
    // name y 0 to 20, so they share 12 px.
    family->setGeometry(0, 8, 200, 20);
    show(view, {300, 100});

    const QStringList overlaps = faults(view).filter(QStringLiteral("overlap: "));
    ASSERT_EQ(overlaps.size(), 1) << overlaps.join('\n').toStdString();
    EXPECT_EQ(overlaps.front(),
              QStringLiteral("overlap: Readout \"LTX-Video 2B\" is drawn over Readout \"Lightricks · 2B\""));

    // The line now starts where the name ends, and texts that only touch do not overlap.
    family->move(0, 20);
    EXPECT_EQ(faults(view), QStringList());
    // A text that does not show does not count.
    family->move(0, 8);
    family->hide();
    EXPECT_EQ(faults(view), QStringList());
}

TEST(LayoutCheck, LooksOnlyAtWhatIsShownInTheView)
{
    QWidget view;
    auto *layout = new QVBoxLayout(&view);
    // A hidden text may be any size.
    auto *hidden = new Readout(sentence, 10, ColorRole::ink);
    // Far too small for the sentence, so the check would report this text if it counted hidden
    // widgets.
    hidden->setFixedSize(10, 2);
    hidden->hide();
    layout->addWidget(hidden);
    // Texts scrolled out of a scroll area's viewport are clipped, not cut or drawn over.
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto *content = new QWidget;
    auto *rows = new QVBoxLayout(content);
    // Forty rows are much taller than the 200 px view, so most of them lie outside the viewport.
    for (int i = 0; i < 40; ++i)
        rows->addWidget(new Readout(QStringLiteral("Row %1").arg(i), 12, ColorRole::ink));
    scroll->setWidget(content);
    layout->addWidget(scroll);
    show(view, {300, 200});
    // Another window's widgets belong to that window.
    QLabel popup(sentence, &view, Qt::Popup);
    // Its sentence cannot fit 10×10, yet this may show only when the popup itself is checked.
    // Declared after the view, the popup is destroyed first, which keeps its parent from deleting
    // an object on the stack.
    show(popup, {10, 10});

    EXPECT_EQ(faults(view), QStringList());
    EXPECT_FALSE(faults(popup).isEmpty());
}
