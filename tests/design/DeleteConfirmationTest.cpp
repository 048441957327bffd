// The program's one delete confirmation: its texts as given and plain, Cancel as the default
// and the escape, and which answer runs what.

#include "design/widgets/DeleteConfirmation.h"

#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <vector>

namespace vm {
namespace {

TEST(DeleteConfirmation, ShowsItsTextsPlainAndRunsTheConfirmationOnlyOnDelete)
{
    enum class Answer { remove, cancel, escape };
    struct Case {
        Answer answer;
        // The callbacks expected to run, in order: a confirmed deletion reports before the box
        // reports that it closed.
        std::vector<QString> ran;
    };
    const Case cases[] = {
        {Answer::remove, {"confirmed", "closed"}},
        {Answer::cancel, {"closed"}},
        {Answer::escape, {"closed"}},
    };
    for (const Case &c : cases) {
        QWidget parent;
        parent.show();
        // Both callbacks capture this list by reference, so it has to live until the box is gone,
        // which the wait at the end of the pass ensures.
        std::vector<QString> ran;
        // The box deletes itself after an answer. QPointer turns null when that happens, where a
        // plain pointer would dangle.
        QPointer<QMessageBox> box = openDeleteConfirmation(
            &parent, "things.confirmDelete",
            {"Delete <b>it</b>?", "“<i>a dog</i>” goes for good.", "Delete Model"},
            [&] { ran.push_back("confirmed"); }, [&] { ran.push_back("closed"); });
        ASSERT_TRUE(box);
        // The tags must come back as typed characters, since a name or prompt in these texts may
        // contain markup.
        EXPECT_EQ(box->windowTitle(), "Delete <b>it</b>?");
        EXPECT_EQ(box->text(), "Delete <b>it</b>?");
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->informativeText(), "“<i>a dog</i>” goes for good.");
        // QMessageBox::textFormat() covers the main text only, so the informative label is looked
        // up by the object name Qt gives it to check its format too.
        auto *informative = box->findChild<QLabel *>("qt_msgbox_informativelabel");
        ASSERT_NE(informative, nullptr);
        EXPECT_EQ(informative->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        auto *remove = box->findChild<QPushButton *>("things.confirmDelete.delete");
        auto *cancel = box->findChild<QPushButton *>("things.confirmDelete.cancel");
        ASSERT_TRUE(remove && cancel);
        EXPECT_EQ(remove->text(), "Delete Model");
        EXPECT_EQ(cancel->text(), "Cancel");
        EXPECT_EQ(box->defaultButton(), cancel);
        EXPECT_EQ(box->escapeButton(), cancel);
        // Opening the box must run nothing, and it returns without waiting for the answer.
        EXPECT_TRUE(ran.empty());

        if (c.answer == Answer::remove)
            QTest::mouseClick(remove, Qt::LeftButton);
        else if (c.answer == Answer::cancel)
            QTest::mouseClick(cancel, Qt::LeftButton);
        else
            QTest::keyClick(box, Qt::Key_Escape);
        // Compared before waiting for the box to go, so the callbacks must have run by the time
        // the click or key press returns.
        EXPECT_EQ(ran, c.ran) << int(c.answer);
        // The box goes by itself.
        EXPECT_TRUE(QTest::qWaitFor([&] { return box.isNull(); }));
    }
}

} // namespace
} // namespace vm
