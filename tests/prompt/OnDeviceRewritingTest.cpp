/*
 * Checks what on-device rewriting reports about availability, what its stream delivers and how it
 * ends, with FakeOnDeviceModel in place of a real model. The tests set fields on the fake, and
 * streamToEnd starts a stream on it, runs the Qt event loop until the finished signal and returns
 * the events together with the end value. The destruction test drives its stream by hand, because
 * it has to destroy the owner while the model is still answering. Waits are bounded by
 * kHangMilliseconds, so a stream that does not end fails its test instead of blocking the run.
 */
#include "prompt/OnDeviceRewriting.h"
#include "tests/prompt/FakeOnDeviceModel.h"
#include "tests/support/Settle.h"
#include "tests/support/Waiting.h"

#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

using namespace vm;
using vm::test::FakeOnDeviceModel;
using vm::test::settleBackgroundWork;

namespace {

TEST(OnDeviceAvailability, EachReasonHasItsSentence)
{
    // nullopt means there is nothing to tell the user. systemTooOld and unavailable share one
    // sentence, so a new wording has to go into both rows.
    const std::pair<OnDeviceAvailability, std::optional<QString>> rows[] = {
        {OnDeviceAvailability::available, std::nullopt},
        {OnDeviceAvailability::systemTooOld, "No on-device model is available on this computer."},
        {OnDeviceAvailability::deviceNotEligible, "This computer can't run the on-device model."},
        {OnDeviceAvailability::notEnabled, "Turn on the on-device model in System Settings to use it."},
        {OnDeviceAvailability::modelNotReady, "The on-device model is still downloading. Try again later."},
        {OnDeviceAvailability::unavailable, "No on-device model is available on this computer."},
    };
    for (const auto &[availability, sentence] : rows)
        EXPECT_EQ(onDeviceAvailabilityMessage(availability), sentence);
}

TEST(OnDeviceAvailability, TheLinuxModelIsUnavailableAndHasNoContextSize)
{
    const auto model = defaultOnDeviceLanguageModel();
    EXPECT_EQ(onDeviceAvailabilityMessage(*model), "No on-device model is available on this computer.");
    EXPECT_FALSE(onDeviceContextSize(*model).has_value());

    FakeOnDeviceModel fake;
    EXPECT_EQ(onDeviceContextSize(fake), 4096);
    // Only the availability changes here; the fake still has its 4096, so the size has to be
    // withheld because of the state.
    fake.availabilityValue = OnDeviceAvailability::modelNotReady;
    EXPECT_FALSE(onDeviceContextSize(fake).has_value()) << "no size while the model cannot be used";
}

struct Recorded {
    std::vector<StreamEvent> events;
    // The outer optional is empty until finished fires, and the inner one is empty when the stream
    // ended without an error. A single optional could not tell a normal end from a stream that is
    // still running.
    std::optional<std::optional<PromptAssistError>> end;
};

Recorded streamToEnd(std::shared_ptr<FakeOnDeviceModel> model)
{
    Recorded recorded;
    QObject owner;
    PromptStream *stream = streamOnDevice(model, "instructions", " idea\n", &owner);
    // The slots are connected after the stream has started, so this relies on its signals coming
    // no earlier than the event loop run by qWaitFor below.
    QObject::connect(stream, &PromptStream::eventArrived,
                     [&](const StreamEvent &e) { recorded.events.push_back(e); });
    QObject::connect(stream, &PromptStream::finished, [&](const auto &error) { recorded.end = error; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorded.end.has_value(); }, vm::test::kHangMilliseconds));
    return recorded;
}

TEST(OnDeviceStream, DeliversWholeTextSnapshotsAndEndsNormally)
{
    auto model = std::make_shared<FakeOnDeviceModel>();
    // Each snapshot is the whole text so far, not a piece to append. The blanks around the last
    // one would disappear if the stream trimmed it.
    model->snapshots = {"A", "A red", " A red kite. "};
    const Recorded recorded = streamToEnd(model);
    const std::vector<StreamEvent> expected = {StreamSnapshot{"A"}, StreamSnapshot{"A red"},
                                               StreamSnapshot{" A red kite. "}};
    EXPECT_EQ(recorded.events, expected) << "snapshots are delivered untrimmed";
    EXPECT_EQ(*recorded.end, std::nullopt);
    EXPECT_EQ(model->lastInstructions, "instructions");
    EXPECT_EQ(model->lastPrompt, " idea\n");
}

TEST(OnDeviceStream, BlankAnswersModelErrorsAndUnavailabilityEndTheStream)
{
    auto blank = std::make_shared<FakeOnDeviceModel>();
    // Both blank snapshots still arrive as events; only the end value says that the answer was
    // empty. A model that sends no snapshot at all ends the same way.
    blank->snapshots = {" ", " \n "};
    const Recorded blankRun = streamToEnd(blank);
    EXPECT_EQ(blankRun.events.size(), 2u);
    EXPECT_EQ(*blankRun.end, PromptAssistError::empty());

    auto silent = std::make_shared<FakeOnDeviceModel>();
    EXPECT_EQ(*streamToEnd(silent).end, PromptAssistError::empty());

    auto failing = std::make_shared<FakeOnDeviceModel>();
    // The failure comes after some text, and the end has to carry the model's own message rather
    // than a normal end.
    failing->snapshots = {"part"};
    failing->failure = "Guardrail violation.";
    EXPECT_EQ(*streamToEnd(failing).end, PromptAssistError::other("Guardrail violation."));

    auto off = std::make_shared<FakeOnDeviceModel>();
    off->availabilityValue = OnDeviceAvailability::notEnabled;
    const Recorded offRun = streamToEnd(off);
    EXPECT_EQ(*offRun.end, PromptAssistError::onDeviceUnavailable(
                               "Turn on the on-device model in System Settings to use it."));
    EXPECT_EQ(off->respondCalls, 0) << "no session is started for an unavailable model";
}

TEST(OnDeviceStream, DestroyingTheStreamStopsTheModelAndDeliversNothingMore)
{
    auto model = std::make_shared<FakeOnDeviceModel>();
    model->snapshots = {"first"};
    // Keeps the fake busy after its snapshot, so the stream is destroyed in the middle of an
    // answer and not after its end.
    model->holdAfterSnapshots = true;
    int events = 0;
    bool ended = false;
    auto owner = std::make_unique<QObject>();
    PromptStream *stream = streamOnDevice(model, "i", "p", owner.get());
    QObject::connect(stream, &PromptStream::eventArrived, [&] { ++events; });
    QObject::connect(stream, &PromptStream::finished, [&] { ended = true; });
    // Both conditions are needed: the model must have reached its hold, and its one event must
    // have been delivered. Otherwise that event could still be on its way when the owner goes, and
    // the final count of 1 would prove nothing.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return model->holding.load() && events == 1; }, vm::test::kHangMilliseconds));
    // The stream goes with its owner, so the stream pointer must not be used from here on.
    owner.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->stopSeen.load(); }, vm::test::kHangMilliseconds));
    // The stopped model's last answers, if any, are posted by now.
    settleBackgroundWork();
    EXPECT_EQ(events, 1);
    EXPECT_FALSE(ended);
}

} // namespace
