// Wrapped texts on the model cards show whole: the label and the download row's failure are as
// tall as their lines at the width they get, inside the layouts the cards build.

#include "design/widgets/CardParts.h"
#include "design/widgets/DownloadActions.h"
#include "design/widgets/TextView.h"
#include "design/Typography.h"
#include "tests/design/WidgetProbe.h"

#include <QHBoxLayout>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace vm;

namespace {

const QString longFailure = QStringLiteral(
    "No sd-cli worker was found: VELLUMARK_SD_CLI is not set, /usr/libexec/vellumark/sd-cli is missing, and "
    "no sd-cli is on PATH. Build or install sd-cli (stable-diffusion.cpp), put it on PATH or name it in "
    "VELLUMARK_SD_CLI, then try again.");

// Every line the text has at its width is drawn: none cut by the height, none elided. Nested
// layouts settle over a few passes of the event loop; a height that never grows fails.
void expectWhole(const TextView &text)
{
    EXPECT_TRUE(QTest::qWaitFor([&] { return text.height() >= text.heightForWidth(text.width()); }, 5000));
    const QStringList lines = text.displayedLines(text.width());
    EXPECT_GE(lines.size(), 3) << "the text should wrap at this width";
    EXPECT_FALSE(lines.last().endsWith(QStringLiteral("\u2026"))) << lines.last().toStdString();
    EXPECT_GE(text.height(), text.heightForWidth(text.width()));
}

} // namespace

TEST(CardLabel, AWrappingLabelIsAsTallAsItsLinesBesideOtherItems)
{
    QWidget card;
    auto *row = new QHBoxLayout(&card);
    auto *column = new QVBoxLayout;
    auto *label = new CardLabel(QStringLiteral("exclamationmark.triangle.fill"), longFailure,
                                Typography::caption(), ColorRole::red);
    label->setWordWrap(true);
    label->setMaximumWidth(260);
    column->addWidget(label, 0, Qt::AlignRight);
    column->addWidget(new CardButton(QStringLiteral("Install Qwen Engine"), CardButton::Style::bordered), 0,
                      Qt::AlignRight);
    column->addStretch(1);
    row->addStretch(1);
    row->addLayout(column);
    test::render(card, {700, 300});
    expectWhole(*label->textView());
    EXPECT_GE(label->height(), label->textView()->height());
}

TEST(DownloadActions, AFailureOfSeveralLinesShowsWholeAboveRetry)
{
    QWidget card;
    auto *row = new QHBoxLayout(&card);
    row->addStretch(1);
    auto *actions = new DownloadActions(QStringLiteral("row"), false);
    row->addWidget(actions, 0, Qt::AlignTop);
    actions->showBlock(DownloadActions::Block::failed);
    actions->setFailure(longFailure, true);
    test::render(card, {700, 300});
    const auto *failure = actions->findChild<CardLabel *>(QStringLiteral("row.failure"));
    ASSERT_TRUE(failure);
    expectWhole(*failure->textView());
    // Retry sits below the whole failure, not over it.
    EXPECT_GE(actions->retryButton()->mapTo(actions, QPoint(0, 0)).y(),
              failure->mapTo(actions, QPoint(0, failure->height())).y());
}
