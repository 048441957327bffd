/*
 * Checks an edit request's numbers before work starts, words each refusal for the user, and works
 * out the step total to report. The checks stop at the first failure, so a request with several
 * bad values names just one.
 */
#include "diffusion/ImageEditRequest.h"
#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace vm {

QString message(ImageEditRequestError error)
{
    switch (error) {
    case ImageEditRequestError::invalidStrength:
        return QCoreApplication::translate("vm::ImageEditRequest",
                                           "The edit strength must be a number from 0 to 1.");
    case ImageEditRequestError::invalidSteps:
        return QCoreApplication::translate("vm::ImageEditRequest", "An edit needs from 1 to 1000 steps.");
    case ImageEditRequestError::invalidMaximumEdge:
        return QCoreApplication::translate(
            "vm::ImageEditRequest",
            "The longest side of the edited image must be between 64 and 2048 pixels.");
    }
    return {};
}

Status<ImageEditRequestError> ImageEditRequest::validate() const
{
    // NaN compares false with both bounds, so without isfinite it would pass as a valid strength.
    if (!std::isfinite(strength) || strength < 0 || strength > 1)
        return unexpected(ImageEditRequestError::invalidStrength);
    if (steps < 1 || steps > largestSteps)
        return unexpected(ImageEditRequestError::invalidSteps);
    if (maximumEdge < smallestMaximumEdge || maximumEdge > largestMaximumEdge)
        return unexpected(ImageEditRequestError::invalidMaximumEdge);
    return Ok{};
}

std::int64_t ImageEditRequest::reportedTotalSteps() const
{
    // Strength 0.5 of 50 steps gives 25; 0.1 of 4 gives 0.4, which truncates to 0 and is raised to
    // 1.
    const float product = strength * static_cast<float>(steps);
    // Clamping would let NaN through, and converting that to an integer is undefined.
    if (!std::isfinite(product))
        return 1;
    // Kept within the valid range so that no request, valid or not, makes the conversion overflow.
    const float whole = std::clamp(std::trunc(product), 1.0f, static_cast<float>(largestSteps));
    return static_cast<std::int64_t>(whole);
}

} // namespace vm
