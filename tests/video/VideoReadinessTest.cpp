/*
 * Pins down two value types used by the video screen: the sentence each readiness state shows, and
 * when two states count as equal. A model-unavailable readiness wraps an availability value, so
 * the tests cover both types and how the inner one shapes the outer one's text and equality. The
 * tests share no state and build their values through the static factories.
 */
#include "video/VideoReadiness.h"

#include <gtest/gtest.h>

using namespace vm;

using Availability = VideoModelAvailability;

TEST(VideoReadiness, EachCaseShowsItsSentence)
{
    // The text given to unsupported comes back word for word, while engineRequired puts the
    // engine's name inside a fixed sentence. The middle dot makes one name non-ASCII, which is why
    // the loop below converts with fromUtf8.
    const std::vector<std::pair<VideoReadiness, const char *>> cases = {
        {VideoReadiness::unsupported("This profile needs at least 32 GB memory"),
         "This profile needs at least 32 GB memory"},
        {VideoReadiness::unsupported(""), ""},
        {VideoReadiness::modelUnavailable(Availability::volumeOffline()),
         "Reconnect the model-library drive"},
        {VideoReadiness::engineRequired("MLX-Gen"), "Install the MLX-Gen engine to continue"},
        {VideoReadiness::engineRequired("Diffusers \u00B7 CPU"),
         "Install the Diffusers \u00B7 CPU engine to continue"},
        {VideoReadiness::ready(), "Ready to generate"},
        {VideoReadiness::busy(), "Generation in progress"},
        {VideoReadiness::imageGenerationBusy(), "Image generation is using the shared processor"},
        {VideoReadiness::promptRequired(), "Enter a prompt to continue"},
        {VideoReadiness::experimentalAcknowledgementRequired(),
         "Acknowledge experimental performance to continue"},
        {VideoReadiness::imageRequired(), "Choose a starting image"},
        {VideoReadiness::videoRequired(), "Choose a source video"},
        {VideoReadiness::underagePrompt(),
         "This prompt describes someone under 18. Use clearly adult subjects, 18 or "
         "older. The app will not generate that content."},
    };
    for (const auto &[readiness, text] : cases)
        EXPECT_EQ(readiness.message(), QString::fromUtf8(text)) << text;

    // Every unavailable state but an offline volume asks for the model to be installed.
    for (const Availability &availability :
         {Availability::downloading(), Availability::downloading(0.4), Availability::notInstalled(),
          Availability::installed(), Availability::partialDownload(), Availability::corrupt(),
          Availability::gatedAuthorizationRequired()})
        EXPECT_EQ(VideoReadiness::modelUnavailable(availability).message(),
                  "Install the selected model to continue");
}

TEST(VideoReadiness, ComparesCaseAndPayload)
{
    EXPECT_EQ(VideoReadiness::engineRequired("MLX-Gen"), VideoReadiness::engineRequired("MLX-Gen"));
    EXPECT_NE(VideoReadiness::engineRequired("MLX-Gen"), VideoReadiness::engineRequired("LTX MLX"));
    EXPECT_NE(VideoReadiness::unsupported("a"), VideoReadiness::unsupported("b"));
    // Both sides carry the same text, so only the case can tell them apart; comparing messages or
    // payloads alone would not be enough.
    EXPECT_NE(VideoReadiness::unsupported(""), VideoReadiness::engineRequired(""));
    EXPECT_EQ(VideoReadiness::modelUnavailable(Availability::downloading(0.5)),
              VideoReadiness::modelUnavailable(Availability::downloading(0.5)));
    // A download with no known progress is a different state from one at 0.5, and the difference
    // must survive being wrapped in a readiness.
    EXPECT_NE(VideoReadiness::modelUnavailable(Availability::downloading(0.5)),
              VideoReadiness::modelUnavailable(Availability::downloading()));
    EXPECT_NE(VideoReadiness::modelUnavailable(Availability::notInstalled()),
              VideoReadiness::modelUnavailable(Availability::volumeOffline()));
    EXPECT_NE(VideoReadiness::ready(), VideoReadiness::busy());
}

TEST(VideoModelAvailability, DownloadsCompareByProgress)
{
    EXPECT_EQ(Availability::downloading(), Availability::downloading());
    EXPECT_EQ(Availability::downloading(0.25), Availability::downloading(0.25));
    EXPECT_NE(Availability::downloading(0.25), Availability::downloading(0.5));
    EXPECT_NE(Availability::downloading(0.25), Availability::downloading());
    EXPECT_NE(Availability::installed(), Availability::notInstalled());
    // A progress carried by a state that has none is not part of its identity.
    Availability odd = Availability::installed();
    // The field is open to writing in any state, so equality has to look at progress only where
    // the state is a download. Here 0.3 on an installed model changes nothing.
    odd.progress = 0.3;
    EXPECT_EQ(odd, Availability::installed());
}
